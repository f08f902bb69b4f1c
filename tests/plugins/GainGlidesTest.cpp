// The gain written to the sound server, frame by frame: glides from the gain
// a frame had to a new target at the device's rate of change, a glide that
// starts inside another, and the PCM scaled by them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GainGlides.h"

namespace {

using out_ds::Format;
using out_ds::GainGlides;

// At 1000 Hz a glide across the whole range takes 10 frames (10 ms).
constexpr Format kFormat{1000, 1, 16};

struct GlideStep {
    std::uint64_t start;
    float to;
    std::uint64_t heard = 0;
    float pace = 0;  // of the target, per frame
};

struct GlideCase {
    const char* name;
    std::vector<GlideStep> glides;  // after a reset at frame 0 to gain 1
    std::vector<std::pair<std::uint64_t, float>> gains;  // frame, gain there
};

class Glides : public ::testing::TestWithParam<GlideCase> {};

TEST_P(Glides, GainOfEachFrame) {
    GainGlides glides;
    const float one = 1.0f;
    glides.Reset(0, &one, kFormat);
    for (const GlideStep& step : GetParam().glides)
        glides.GlideFrom(step.start, &step.to, step.heard, step.pace != 0 ? &step.pace : nullptr);
    for (const auto& [frame, gain] : GetParam().gains)
        EXPECT_NEAR(glides.GainAt(frame, 0), gain, 1e-5) << "frame " << frame;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Glides,
    ::testing::Values(
        GlideCase{"AtTheResetGain", {}, {{0, 1}, {5000, 1}}},
        GlideCase{"CutGlidesOverTenFrames", {{100, 0}}, {{99, 1}, {100, 1}, {105, 0.5f}, {110, 0}, {900, 0}}},
        GlideCase{"HalfWayDownGoesFromWhereItIs", {{100, 0.5f}}, {{102, 0.8f}, {105, 0.5f}, {200, 0.5f}}},
        // A new target mid-glide starts from the gain there, not the old target.
        GlideCase{"NewTargetInsideAGlide", {{100, 0}, {104, 1}}, {{103, 0.7f}, {104, 0.6f}, {106, 0.8f}, {108, 1}}},
        // A glide from before the last drops it: the last one was never heard.
        GlideCase{"RewriteBeforeTheLastReplacesIt", {{200, 0}, {150, 0.5f}}, {{150, 1}, {155, 0.5f}, {210, 0.5f}}},
        // Glides wholly heard go; what is still ahead keeps its gains.
        GlideCase{"HeardGlidesGo", {{100, 0}, {300, 1}, {500, 0.5f, 400}}, {{305, 0.5f}, {320, 1}, {505, 0.5f}}},
        // A target on a course: the gain glides onto it, follows it, and
        // stands at silence or full scale.
        GlideCase{"FollowsACourseDownToSilence",
                  {{100, 0.5f, 0, -0.01f}},
                  {{100, 1}, {102, 0.78f}, {105, 0.45f}, {120, 0.3f}, {149, 0.01f}, {150, 0}, {400, 0}}},
        GlideCase{"FollowsACourseUpToFullScale",
                  {{100, 0, 0, 0}, {200, 0.5f, 0, 0.02f}},
                  {{200, 0}, {205, 0.6f}, {220, 0.9f}, {225, 1}, {600, 1}}},
        // A course left: the new glide starts from where the course stood.
        GlideCase{"ACourseLeftGoesOnFromWhereItStood",
                  {{100, 0.5f, 0, -0.01f}, {120, 0.5f}},
                  {{120, 0.3f}, {122, 0.5f}, {300, 0.5f}}}),
    [](const ::testing::TestParamInfo<GlideCase>& info) { return info.param.name; });

TEST(GainGlides, OnlyWhatARewriteCanReachIsKept) {
    GainGlides glides;
    const float one = 1.0f, half = 0.5f, zero = 0.0f;
    glides.Reset(0, &one, kFormat);
    glides.GlideFrom(100, &zero, 0);
    glides.GlideFrom(200, &half, 0);
    glides.GlideFrom(300, &one, 250);
    EXPECT_EQ(glides.Count(), 2u);  // the one from 200 (heard up to 250 is inside it) and the newest
}

// The 16-bit samples of a block through a cut: full before it, gliding over
// ten frames, silent after; a block that starts mid-glide gets the same.
TEST(GainGlides, ScalesThePcmOfABlock) {
    GainGlides glides;
    const float one = 1.0f, zero = 0.0f;
    glides.Reset(0, &one, kFormat);
    glides.GlideFrom(4, &zero, 0);
    const auto block = [&](std::uint64_t first, std::uint64_t frames) {
        std::vector<std::uint8_t> pcm;
        for (std::uint64_t f = 0; f < frames; ++f) pcm.insert(pcm.end(), {0x00, 0x40});  // 16384
        glides.Apply(pcm.data(), first, frames);
        std::vector<int> samples;
        for (std::size_t i = 0; i < pcm.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8));
        return samples;
    };
    const auto whole = block(0, 20);
    EXPECT_EQ(whole[3], 16384);
    EXPECT_NEAR(whole[9], 8192, 2);
    EXPECT_EQ(whole[14], 0);
    EXPECT_EQ(whole[19], 0);
    const auto tail = block(9, 11);
    EXPECT_EQ(std::vector<int>(whole.begin() + 9, whole.end()), tail);
}

// Frames written ahead along a course are scaled frame by frame, in
// integers for 16-bit: each sample is the full one at the gain of its frame,
// rounded.
TEST(GainGlides, ScalesThePcmAlongACourse) {
    constexpr Format stereo{1000, 2, 16};
    GainGlides glides;
    const float one[2] = {1, 1}, to[2] = {0.9f, 0.6f}, pace[2] = {-0.004f, 0.002f};
    glides.Reset(0, one, stereo);
    glides.GlideFrom(10, to, 0, pace);
    constexpr int kFrames = 400;
    std::vector<std::uint8_t> pcm;
    for (int f = 0; f < kFrames; ++f) pcm.insert(pcm.end(), {0x00, 0x40, 0x00, 0xc0});  // 16384, -16384
    glides.Apply(pcm.data(), 0, kFrames);
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < 2; ++c) {
            const auto* p = pcm.data() + (f * 2 + c) * 2;
            const int sample = static_cast<std::int16_t>(p[0] | p[1] << 8);
            const double want = (c == 0 ? 16384 : -16384) * static_cast<double>(glides.GainAt(f, c));
            ASSERT_NEAR(sample, want, 1.0) << "frame " << f << " channel " << c;
        }
    EXPECT_NEAR(glides.GainAt(300, 0), 0.0f, 1e-6);  // down to silence at frame 235
    EXPECT_NEAR(glides.GainAt(300, 1), 1.0f, 1e-6);  // up to full scale at frame 210
}

}  // namespace
