// The course of the host's gains: the latest of a fade's steps make one, at
// their pace; what stands, moves too fast, or has not gone one way long
// enough makes none.
#include <gtest/gtest.h>

#include <vector>

#include "TargetCourse.h"

namespace {

using out_ds::TargetCourse;
using namespace std::chrono_literals;

struct Step {
    int ms;  // when the host asked, from the first
    float left, right;
};

struct CourseCase {
    const char* name;
    std::vector<Step> steps;
    bool course;
    float left = 0, right = 0;  // the pace per second, when there is one
};

// Steps every `every` ms for `ms` from `from` to `to` on both channels.
std::vector<Step> Fade(float from, float to, int ms, int every = 10, int start = 0) {
    std::vector<Step> steps;
    for (int t = 0; t <= ms; t += every) {
        const float g = from + (to - from) * static_cast<float>(t) / static_cast<float>(ms);
        steps.push_back({start + t, g, g});
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Course : public ::testing::TestWithParam<CourseCase> {};

TEST_P(Course, FromTheSteps) {
    TargetCourse course;
    const auto zero = TargetCourse::Clock::time_point{} + 1h;
    for (const Step& step : GetParam().steps) {
        const float gains[2] = {step.left, step.right};
        course.Note(zero + std::chrono::milliseconds(step.ms), gains, 2);
    }
    float pace[2] = {};
    ASSERT_EQ(course.Pace(pace), GetParam().course);
    if (!GetParam().course) return;
    EXPECT_NEAR(pace[0], GetParam().left, 1e-3);
    EXPECT_NEAR(pace[1], GetParam().right, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Course,
    ::testing::Values(
        CourseCase{"AFadeDown", Fade(1, 0, 2000), true, -0.5f, -0.5f},
        CourseCase{"ASlowFadeUpChecked40msApart", Fade(0.2f, 0.8f, 3000, 40), true, 0.2f, 0.2f},
        // The pace of the last 300 ms: a curve's course bends with it.
        CourseCase{"TheLatestPartOfAFade", Fade(1, 0.8f, 500) + Fade(0.8f, 0.7f, 500, 10, 510), true, -0.2f, -0.2f},
        CourseCase{"PanningOneSideOnly",
                   {{0, 1, 1}, {40, 1, 0.99f}, {80, 1, 0.98f}, {120, 1, 0.97f}},
                   true,
                   0,
                   -0.25f},
        // A slot put to silence, then faded in: its course is the rise.
        CourseCase{"FromSilenceUp", Fade(1, 1, 10) + Fade(0, 0.01f, 20, 10, 20), true, 0.5f, 0.5f},
        CourseCase{"TooShort", {{0, 1, 1}, {15, 0.99f, 0.99f}}, false},
        CourseCase{"StandingStill", Fade(0.5f, 0.5f, 500), false},
        // Turned back: only the way back counts, too short yet.
        CourseCase{"TurnsBack", Fade(1, 0.9f, 200) + std::vector<Step>{{210, 0.91f, 0.91f}, {225, 0.92f, 0.92f}}, false},
        CourseCase{"TurnsBackAndGoesOn", Fade(1, 0.9f, 200) + Fade(0.9f, 0.94f, 100, 10, 210), true, 0.3636f, 0.3636f},
        // A hand dragging the volume bar.
        CourseCase{"TooFast", Fade(1, 0, 1000), false},
        // Two moves with a pause between: the second alone counts.
        CourseCase{"StopsAndStartsAgain", Fade(1, 0.9f, 300) + Fade(0.9f, 0.88f, 60, 10, 500), true, -0.333f, -0.333f}),
    [](const ::testing::TestParamInfo<CourseCase>& info) { return info.param.name; });

TEST(Course, AlongStandsAtSilenceAndFullScale) {
    const auto at = TargetCourse::Clock::time_point{} + 1h;
    EXPECT_FLOAT_EQ(TargetCourse::Along(0.5f, -0.25f, at, at + 1s), 0.25f);
    EXPECT_FLOAT_EQ(TargetCourse::Along(0.5f, -0.25f, at, at + 3s), 0.0f);
    EXPECT_FLOAT_EQ(TargetCourse::Along(0.5f, 0.25f, at, at + 3s), 1.0f);
}

}  // namespace
