#include "HeardTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace out_ds;
using namespace std::chrono_literals;

namespace {

Clock::rep At(Clock::duration d) { return d.count(); }

// A reader never sees half of one write and half of another.
TEST(Seqlock, ReadsAreNeverTorn) {
    struct Value {
        std::uint64_t a, b, c;
    };
    Seqlock<Value> lock;
    lock.Store({0, 0, ~std::uint64_t{0}});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; !stop.load(); ++i) {
            lock.Store({i, i * 3, ~i});
            for (volatile int spin = 0; spin < 50; ++spin) {
            }
        }
    });
    long loads = 0, torn = 0;
    const auto deadline = Clock::now() + 3s;
    while (loads < 200000 && Clock::now() < deadline) {
        Value v;
        if (!lock.TryLoad(v)) continue;
        ++loads;
        torn += v.b != v.a * 3 || v.c != ~v.a;
    }
    stop = true;
    writer.join();
    EXPECT_GT(loads, 0);
    EXPECT_EQ(torn, 0);
}

// 1 kHz: a frame a millisecond. Two blocks of 100 frames heard at 100 ms and
// 200 ms after flush 2 (time base 5000 ms).
TEST(BlockHistory, HeardIsInsideTheNewestBlockReached) {
    BlockHistory history;
    const Heard none{5000, 0};
    history.Record({At(100ms), 2, 5000, 0, 100});
    history.Record({At(200ms), 2, 5000, 100, 60});  // 60 frames, then silence
    struct Case {
        Clock::duration now;
        std::uint32_t seq;
        std::uint64_t frames;
    } cases[] = {
        {50ms, 2, 0},     // nothing heard yet
        {150ms, 2, 50},   // inside the first
        {210ms, 2, 110},  // inside the second
        {400ms, 2, 160},  // its silence adds nothing
        {150ms, 3, 0},    // a newer flush: none of these count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now.count() << " ns, seq " << c.seq);
        const Heard heard = history.HeardAt(Clock::time_point(c.now), c.seq, 1000, none);
        EXPECT_EQ(heard.baseMs, 5000);
        EXPECT_EQ(heard.frames, c.frames);
    }
    history.Clear();
    EXPECT_EQ(history.HeardAt(Clock::time_point(400ms), 2, 1000, none).frames, 0u);
}

// The server's last report runs on with the clock, for at most the carry
// past the report or past a later sign of the server's life, never past its
// limit nor past what was taken.
TEST(ServerAnchor, RunsOnWithTheClockWithinItsBounds) {
    ServerAnchor anchor;
    struct Case {
        Anchor published;
        Clock::duration now;
        std::uint64_t taken, frames;
        Clock::duration alive{};
    } cases[] = {
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 1s + 50ms, 10000, 550},
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 2s, 10000, 800},  // carried 300 ms at most
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 500ms, 10000, 500},  // before the report
        {{At(1s), 1, 500, 520, true}, 2s, 10000, 520},
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 2s, 700, 700},
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, false}, 2s, 10000, 500},  // corked
        {{At(1s), 0, 500, ServerAnchor::kNoLimit, true}, 2s, 10000, 0},  // an older flush's
        // The server went on asking for audio after its report.
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 2s, 10000, 1500, 1s + 700ms},
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 3s, 10000, 1500, 1s + 700ms},  // then fell silent
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, true}, 1s + 50ms, 10000, 550, 900ms},  // before the report
        {{At(1s), 1, 500, ServerAnchor::kNoLimit, false}, 2s, 10000, 500, 1s + 700ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frames " << c.published.frames << " limit " << c.published.limit
                                        << " moving " << c.published.moving << " at " << c.now.count());
        anchor.Publish(c.published);
        EXPECT_EQ(anchor.FramesAt(Clock::time_point(c.now), 1, 1000, 300ms, c.taken, Clock::time_point(c.alive)),
                  c.frames);
    }
}

}  // namespace
