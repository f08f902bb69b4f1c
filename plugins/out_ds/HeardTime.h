// What is being heard now, from what the consumer recorded when it took
// audio: a history of blocks stamped with the moment their first frame
// reaches the ear (a device, the null sink), or the sound server's last word
// on where its stream is (an anchor the time runs on from). Written by the
// consumer alone, read by the host's threads without a lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Seqlock.h"

namespace out_ds {

using Clock = std::chrono::steady_clock;

// A position in the song: frames after the time baseMs that a flush set.
struct Heard {
    std::int64_t baseMs;
    std::uint64_t frames;
};

inline std::uint64_t FramesIn(Clock::duration d, int rate) {
    return static_cast<std::uint64_t>(std::chrono::duration<double>(d).count() * rate);
}

// One block the consumer took: when its first frame is heard, the flush it
// belongs to, where it starts and how many frames of audio it holds before
// any silence.
struct Block {
    Clock::rep heardAt;
    std::uint32_t seq;
    std::int64_t baseMs;
    std::uint64_t start;
    std::uint64_t frames;
};

class BlockHistory {
public:
    // A reading looks back over the blocks not yet heard: a device's latency
    // in blocks of 256 frames at the highest rate taken (0.2 s at 384 kHz is
    // 300 blocks), with room to spare.
    static constexpr std::size_t kSize = 2048;
    static constexpr std::size_t kSearch = kSize * 3 / 4;

    // The consumer's, with nobody reading.
    void Clear() { count_.store(0, std::memory_order_release); }

    // The consumer's.
    void Record(const Block& block) {
        const std::uint64_t index = count_.load(std::memory_order_relaxed);
        blocks_[index % kSize].Store(block);
        count_.store(index + 1, std::memory_order_release);
    }

    // What is heard at now: inside the newest block of this flush whose
    // first frame has reached the ear. Blocks of an older flush, or none
    // heard yet since the last one, give none.
    Heard HeardAt(Clock::time_point now, std::uint32_t seq, int rate, Heard none) const {
        const Clock::rep at = now.time_since_epoch().count();
        const std::uint64_t count = count_.load(std::memory_order_acquire);
        const std::uint64_t oldest = count > kSearch ? count - kSearch : 0;
        for (std::uint64_t i = count; i > oldest; --i) {
            Block b;
            if (!blocks_[(i - 1) % kSize].TryLoad(b) || b.heardAt > at) continue;
            if (b.seq != seq) return none;
            const auto elapsed = FramesIn(Clock::duration(at - b.heardAt), rate);
            return {b.baseMs, b.start + std::min(b.frames, elapsed)};
        }
        return none;
    }

private:
    Seqlock<Block> blocks_[kSize];
    std::atomic<std::uint64_t> count_{0};
};

// Where the server's stream is, as the server last reported it: the frame
// being heard (after flush seq) at a moment, whether it runs on from there
// with the clock, and how far it may run at most.
struct Anchor {
    Clock::rep at;
    std::uint32_t seq;
    std::uint64_t frames;
    std::uint64_t limit;
    bool moving;
};

class ServerAnchor {
public:
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

    // The server client's, under its lock.
    void Publish(const Anchor& anchor) { anchor_.Store(anchor); }

    // The frames heard by now after flush seq, running on with the clock for
    // at most carry past the report, or past the server's last sign of life
    // (alive) when that came later (a server that stops answering stops the
    // time), never past limit nor taken; 0 for another flush's anchor.
    std::uint64_t FramesAt(Clock::time_point now, std::uint32_t seq, int rate, Clock::duration carry,
                           std::uint64_t taken, Clock::time_point alive = {}) const {
        for (int attempt = 0; attempt < 16; ++attempt) {
            Anchor a;
            if (!anchor_.TryLoad(a)) continue;
            if (a.seq != seq) return 0;
            std::uint64_t frames = a.frames;
            if (a.moving) {
                const Clock::time_point at{Clock::duration(a.at)};
                const Clock::time_point until = std::max(at, alive) + carry;
                frames += FramesIn(std::max(std::min(now, until) - at, Clock::duration::zero()), rate);
            }
            return std::min({frames, a.limit, taken});
        }
        return 0;
    }

private:
    Seqlock<Anchor> anchor_;
};

}  // namespace out_ds
