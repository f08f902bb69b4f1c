// The output's hand-over between backends, driven through the Backend
// interface by backends played by hand: a song counts up one step a frame, and
// what the ear got from all backends together must be that count, with nothing
// lost or played twice, while the output time goes on without a jump.
#include "Output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace out_ds;

constexpr int kRate = 44100;
// What a backend has taken but not yet played: lost with it, heard again.
constexpr std::uint64_t kLag = 300;

// A backend whose consumer is the test: Take plays frames, of which the last
// kLag are still on their way to the ear. Ending it (a hand-over) sends what
// it played to the ear, the one all backends share, and steps the rest back.
class HandPlayed final : public Backend {
public:
    HandPlayed(Feed& feed, std::vector<std::int16_t>& ear) : Backend(feed), ear_(ear) {}

    bool Init(bool) override { return true; }

    Start Begin(Clock::time_point, bool) override {
        if (refuse) return Start::None;
        playing = true;
        begun_ = feed_.played_.load();
        taken_.clear();
        return Start::Playing;
    }

    Clock::time_point End(Clock::time_point now) override {
        const Heard heard = HeardAt(now);
        feed_.ApplyFlush();
        feed_.StepBackTo(heard, now);
        Hear();
        return now;
    }

    void Close() override {
        if (playing) Hear();
    }

    Health Check(Clock::time_point) override { return std::exchange(health, Health::Fine); }

    bool Back() override { return std::exchange(back, false); }

    Heard HeardAt(Clock::time_point) const override {
        return {feed_.baseMs_.load(), begun_ + HeardHere()};
    }

    void Take(unsigned long frames) {
        std::vector<float> out(frames);
        feed_.Render(out.data(), frames, Clock::now());
        for (float v : out) taken_.push_back(static_cast<std::int16_t>(v * 32768.0f));
    }

    Health health = Health::Fine;  // what the next Check reports
    bool back = false;             // what the next Back reports
    bool refuse = false;           // Begin takes nothing
    bool playing = false;

private:
    std::uint64_t HeardHere() const { return taken_.size() > kLag ? taken_.size() - kLag : 0; }

    void Hear() {
        ear_.insert(ear_.end(), taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(HeardHere()));
        taken_.clear();
        playing = false;
    }

    std::vector<std::int16_t>& ear_;
    std::vector<std::int16_t> taken_;
    std::uint64_t begun_ = 0;
};

struct Step {
    enum Kind { Take, Lose, Unreach, Return, Refuse } kind;
    int backend;
    unsigned long frames = 0;
};

struct Case {
    const char* name;
    int backends;
    std::vector<Step> steps;
    int playsAtEnd;
};

class HandOver : public testing::TestWithParam<Case> {};

TEST_P(HandOver, GoesOnFromTheFirstFrameNotHeard) {
    const Case& c = GetParam();
    std::vector<std::int16_t> ear;
    std::vector<HandPlayed*> backends;
    Output output([&](Feed& feed) {
        Backends made;
        for (int i = 0; i < c.backends; ++i) {
            auto backend = std::make_unique<HandPlayed>(feed, ear);
            backends.push_back(backend.get());
            made.push_back(std::move(backend));
        }
        return made;
    });
    output.Init();
    ASSERT_EQ(output.Open(kRate, 1, 16, 2000), 2000);

    // A count from 0, one step a frame (2 s: within the queue).
    std::vector<std::int16_t> song(2 * kRate);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<std::int16_t>(i % 32768);
    ASSERT_EQ(output.Write(reinterpret_cast<const char*>(song.data()), static_cast<int>(song.size() * 2)), 0);

    const auto playing = [&] {
        int which = -1;
        for (int i = 0; i < c.backends; ++i)
            if (backends[i]->playing) {
                EXPECT_EQ(which, -1) << "two backends play the song";
                which = i;
            }
        return which;
    };
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        HandPlayed& backend = *backends[step.backend];
        const int before = output.OutputTime();
        switch (step.kind) {
        case Step::Take:
            ASSERT_TRUE(backend.playing) << "step " << s;
            backend.Take(step.frames);
            break;
        case Step::Lose: backend.health = Backend::Health::Lost; break;
        case Step::Unreach: backend.health = Backend::Health::Unreached; break;
        case Step::Return: backend.back = true; break;
        case Step::Refuse: backend.refuse = true; break;
        }
        // The next host call hands the song over; the time goes on from
        // where it stood.
        if (step.kind != Step::Take) {
            EXPECT_EQ(output.OutputTime(), before) << "step " << s;
        }
        EXPECT_NE(playing(), -1) << "step " << s;
    }
    EXPECT_EQ(playing(), c.playsAtEnd);
    output.Close();

    ASSERT_FALSE(ear.empty());
    ASSERT_LE(ear.size(), song.size());
    for (std::size_t i = 0; i < ear.size(); ++i)
        ASSERT_EQ(ear[i], song[i]) << "frame " << i << " of " << ear.size() << " heard";
    // Each stint on a backend ends with up to kLag frames not heard: the
    // next one plays them.
    std::uint64_t heard = 0, stint = 0;
    for (const Step& step : c.steps) {
        if (step.kind == Step::Take) {
            stint += step.frames;
        } else if (step.kind != Step::Refuse) {
            heard += stint - std::min(stint, kLag);
            stint = 0;
        }
    }
    heard += stint - std::min(stint, kLag);
    EXPECT_EQ(ear.size(), heard);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, HandOver,
    testing::Values(
        Case{"LostGoesToTheLastResort", 3, {{Step::Take, 0, 5000}, {Step::Lose, 0}, {Step::Take, 2, 3000}}, 2},
        Case{"UnreachedGoesToTheNext", 3, {{Step::Unreach, 0}, {Step::Take, 1, 3000}}, 1},
        Case{"BackTakesTheSongAgain",
             2,
             {{Step::Take, 0, 5000}, {Step::Lose, 0}, {Step::Take, 1, 3000}, {Step::Return, 0},
              {Step::Take, 0, 2000}, {Step::Lose, 0}, {Step::Take, 1, 1000}, {Step::Return, 0},
              {Step::Take, 0, 1000}},
             0},
        Case{"BackButRefusingLeavesItWhereItWas",
             3,
             {{Step::Take, 0, 4000}, {Step::Lose, 0}, {Step::Take, 2, 1000}, {Step::Refuse, 0},
              {Step::Return, 0}, {Step::Take, 2, 1000}},
             2},
        Case{"LostInTheMiddleGoesToTheLastResort",
             3,
             {{Step::Unreach, 0}, {Step::Take, 1, 4000}, {Step::Lose, 1},
              {Step::Take, 2, 2000}}, 2}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
