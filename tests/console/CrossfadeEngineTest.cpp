// The fades' engine alone: levels and times in, volume steps out.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "CrossfadeEngine.h"

namespace {

using Steps = std::vector<TFadeStep>;

TEST(FadeLevel, EqualPowerQuarterSineFromWhereTheLevelStands) {
    struct Case {
        double from, to, t, level;
    };
    const double half = std::sin(std::numbers::pi / 4);  // 0.7071: half the power
    const Case cases[] = {
        {0, 1, 0, 0},      {0, 1, 0.5, half}, {0, 1, 1, 1},      {1, 0, 0, 1},
        {1, 0, 0.5, half}, {1, 0, 1, 0},      {half, 1, 0, half}, {half, 0, 1, 0},
        // From half way up, the rest of the rise takes the whole time.
        {half, 1, 0.5, std::sin(3 * std::numbers::pi / 8)},
        {0, 1, -1, 0},     {0, 1, 2, 1},  // held to the fade's time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.t);
        EXPECT_NEAR(FadeLevel(c.from, c.to, c.t), c.level, 1e-9);
    }
    // The two parts of a crossfade give the same power all the way.
    for (double t = 0; t <= 1; t += 0.05)
        EXPECT_NEAR(std::pow(FadeLevel(0, 1, t), 2) + std::pow(FadeLevel(1, 0, t), 2), 1.0, 1e-9);
}

// A crossfade over 1 s of slot 2 (volume 200, rising) and slot 1 (255,
// falling), stepped at the times given.
TEST(CrossfadeEngine, StepsVolumesAsTheLevelsMoveAndStopsTheFallenSlotAfterItsGlide) {
    TCrossfadeEngine fades;
    fades.Fade(1, 7, 1, 0, 1000, 0, 255);
    fades.Fade(2, 3, 0, 1, 1000, 0, 200);
    struct Case {
        std::int64_t now;
        Steps steps;
    };
    const Case cases[] = {
        {0, {{1, 7, 255, false}, {2, 3, 0, false}}},
        {5, {{2, 3, 2, false}}},  // 255 * cos(pi/400) rounds to 255 still
        {5, {}},                  // nothing moved
        {500, {{1, 7, 180, false}, {2, 3, 141, false}}},
        {1000, {{1, 7, 0, false}, {2, 3, 200, false}}},
        {1010, {}},  // slot 1 at 0, its output gliding there
        {1000 + TCrossfadeEngine::kSettleMs, {{1, 7, 0, true}}},
        {2000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(fades.Step(c.now), c.steps);
    }
    EXPECT_FALSE(fades.Active());
}

TEST(CrossfadeEngine, PartsTakeOverFromTheirLevelsAndFollowTheirGeneration) {
    struct Case {
        const char* what;
        std::uint64_t generation;  // of the second Fade
        double level;              // where slot 1 stands 500 ms after it
    };
    const double half = std::sin(std::numbers::pi / 4);
    const Case cases[] = {
        // Rising half way, then falling over 1 s from there.
        {"same load", 1, FadeLevel(half, 0, 0.5)},
        // Loaded again meanwhile: the new song starts where it is told.
        {"new load", 2, FadeLevel(0, 0, 0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCrossfadeEngine fades;
        fades.Fade(1, 1, 0, 1, 1000, 0, 100);
        fades.Step(500);
        EXPECT_NEAR(fades.Level(1), half, 1e-9);
        fades.Fade(1, c.generation, 0, 0, 1000, 500, 100);
        EXPECT_TRUE(fades.InFade(1, c.generation));
        EXPECT_TRUE(fades.Falling(1, c.generation));
        EXPECT_FALSE(fades.InFade(1, c.generation + 1));
        fades.Step(1000);
        EXPECT_NEAR(fades.Level(1), c.level, 1e-9);
    }
}

TEST(CrossfadeEngine, AVolumeSetDuringAFadeIsItsLevelOfTheNewVolume) {
    TCrossfadeEngine fades;
    EXPECT_EQ(fades.SetVolume(4, 100), std::nullopt);  // in no fade: the volume itself
    fades.Fade(4, 1, 1, 0, 30000, 0, 255);
    fades.Step(0);
    fades.Step(200);
    EXPECT_EQ(fades.SetVolume(4, 100), 100);  // cos(pi/300) of 100
    // The next steps go on from the new volume; nothing is sent again until
    // its level moves it.
    EXPECT_EQ(fades.Step(300), Steps{});
    const Steps later = fades.Step(15000);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].Volume, 71);
}

TEST(CrossfadeEngine, APanicFallsFromWhereEachSlotStandsWithinItsTime) {
    TCrossfadeEngine fades;
    fades.Fade(1, 1, 0, 1, 20000, 0, 255);  // rising
    fades.Fade(2, 1, 1, 0, 20000, 0, 255);  // falling slowly
    fades.Fade(3, 1, 1, 0, 200, 0, 255);    // falling sooner than the panic
    fades.Step(100);
    const double rising = fades.Level(1), falling = fades.Level(2);
    fades.FadeAllOut(450, 100);
    for (const TPlayerNumber n : {TPlayerNumber{1}, TPlayerNumber{2}, TPlayerNumber{3}})
        EXPECT_TRUE(fades.Falling(n, 1)) << int(n);
    fades.Step(325);  // half way through the panic
    EXPECT_NEAR(fades.Level(1), FadeLevel(rising, 0, 0.5), 1e-9);
    EXPECT_NEAR(fades.Level(2), FadeLevel(falling, 0, 0.5), 1e-9);
    // Slot 3 kept its own end, at 200 ms.
    std::vector<TPlayerNumber> stopped;
    for (std::int64_t now = 326; now <= 600; now += 10)
        for (const TFadeStep& step : fades.Step(now))
            if (step.Stop) stopped.push_back(step.Slot);
    EXPECT_EQ(stopped, (std::vector<TPlayerNumber>{1, 2}));
    EXPECT_FALSE(fades.Active());
}

TEST(CrossfadeEngine, ACutStopsAtOnceAndALeftSlotIsForgotten) {
    TCrossfadeEngine fades;
    fades.Fade(1, 1, 1, 0, 0, 0, 255);
    fades.Fade(2, 1, 0, 1, 0, 0, 180);
    fades.Fade(3, 1, 0, 1, 1000, 0, 180);
    fades.Leave(3);
    EXPECT_EQ(fades.Step(0), (Steps{{1, 1, 0, true}, {2, 1, 180, false}}));
    EXPECT_FALSE(fades.Active());
}

}  // namespace
