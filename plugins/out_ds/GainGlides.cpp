// Glides of the gain over the frames written to the server, and the PCM
// scaled by them.
#include "GainGlides.h"

#include <algorithm>
#include <cmath>

#include "Feed.h"

namespace out_ds {

namespace {

// Frames at one gain per channel: most of what is written, and all of it
// once a glide has ended.
void ScaleFrames(std::uint8_t* p, std::uint64_t frames, const Format& format, const float* gains) {
    const int channels = format.channels;
    if (std::all_of(gains, gains + channels, [](float g) { return g == 1.0f; })) return;
    if (format.bits == 16) {
        std::int32_t q[kMaxChannels];
        for (int c = 0; c < channels; ++c) q[c] = static_cast<std::int32_t>(std::lround(gains[c] * 65536.0f));
        for (std::uint64_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c, p += 2) {
                const std::int32_t v = static_cast<std::int16_t>(p[0] | p[1] << 8) * q[c] + 32768;
                const auto out = static_cast<std::uint16_t>(v >> 16);
                p[0] = static_cast<std::uint8_t>(out);
                p[1] = static_cast<std::uint8_t>(out >> 8);
            }
        return;
    }
    const int sampleBytes = format.bits / 8;
    for (std::uint64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c, p += sampleBytes) ScaleSample(p, format.bits, gains[c]);
}

}  // namespace

void GainGlides::Reset(std::uint64_t frame, const float* gains, const Format& format) {
    format_ = format;
    Glide glide{frame, {}, {}, {}};
    for (int c = 0; c < format_.channels; ++c) glide.from[c] = glide.to[c] = gains[c];
    glides_.assign(1, glide);
}

// The target where it stands `into` frames into the glide, and the gain
// there: what is left of the way from the gain the glide started at, covered
// at the device's rate (`perFrame`, the whole range's share of a frame).
static float GainInto(const float from, const float to, const float pace, double into, double perFrame) {
    const auto most = static_cast<float>(into * perFrame);
    const float target = pace == 0 ? to : static_cast<float>(std::clamp(to + pace * into, 0.0, 1.0));
    const float left = from - to;
    const float gain = target + (left > 0 ? std::max(0.0f, left - most) : std::min(0.0f, left + most));
    return pace == 0 ? gain : std::clamp(gain, 0.0f, 1.0f);
}

float GainGlides::GainOf(const Glide& glide, std::uint64_t frame, int channel) const {
    return GainInto(glide.from[channel], glide.to[channel], glide.pace[channel],
                    static_cast<double>(frame - glide.frame), 1.0 / (kRampSeconds * format_.rate));
}

float GainGlides::GainAt(std::uint64_t frame, int channel) const {
    const auto at = std::upper_bound(glides_.begin(), glides_.end(), frame,
                                     [](std::uint64_t f, const Glide& g) { return f < g.frame; });
    if (at == glides_.begin()) return glides_.empty() ? 1.0f : glides_.front().from[channel];
    return GainOf(*(at - 1), frame, channel);
}

void GainGlides::GlideFrom(std::uint64_t start, const float* to, std::uint64_t heard, const float* pace) {
    Glide glide{start, {}, {}, {}};
    for (int c = 0; c < format_.channels; ++c) {
        glide.from[c] = glides_.empty() || start < glides_.front().frame ? to[c] : GainAt(start, c);
        glide.to[c] = to[c];
        glide.pace[c] = pace ? pace[c] : 0.0f;
    }
    const auto at = std::upper_bound(glides_.begin(), glides_.end(), start,
                                     [](std::uint64_t f, const Glide& g) { return f < g.frame; });
    glides_.erase(at, glides_.end());
    // Glides wholly heard are of no more use.
    while (glides_.size() > 1 && glides_[1].frame <= heard) glides_.erase(glides_.begin());
    glides_.push_back(glide);
}

void GainGlides::Apply(std::uint8_t* block, std::uint64_t first, std::uint64_t frames) const {
    const std::size_t frameBytes = format_.frameBytes();
    const int channels = format_.channels;
    const int sampleBytes = format_.bits / 8;
    const double rampFrames = kRampSeconds * format_.rate;
    const std::uint64_t end = first + frames;
    // The glides over these frames, newest first.
    for (std::size_t r = glides_.size(); r-- > 0;) {
        const Glide& glide = glides_[r];
        const std::uint64_t next = r + 1 < glides_.size() ? glides_[r + 1].frame : end;
        const std::uint64_t from = std::max(first, glide.frame);
        const std::uint64_t to = std::min(end, next);
        if (from < to) {
            // Gliding until every channel is at its target and the target
            // stands (it stays, or has reached silence or full scale), then
            // at it.
            double longest = 0;
            float still[kMaxChannels];
            for (int c = 0; c < channels; ++c) {
                longest = std::max(longest, std::abs(glide.to[c] - glide.from[c]) * rampFrames);
                const float pace = glide.pace[c];
                still[c] = pace == 0 ? glide.to[c] : pace < 0 ? 0.0f : 1.0f;
                if (pace != 0) longest = std::max(longest, (still[c] - glide.to[c]) / pace + rampFrames);
            }
            const std::uint64_t settled =
                std::clamp(glide.frame + static_cast<std::uint64_t>(std::ceil(longest)), from, to);
            std::uint8_t* p = block + (from - first) * frameBytes;
            const double perFrame = 1.0 / rampFrames;
            for (std::uint64_t f = from; f < settled; ++f) {
                const auto into = static_cast<double>(f - glide.frame);
                if (format_.bits == 16) {
                    // A fade written ahead glides through most of what is
                    // written: the common format in integers.
                    for (int c = 0; c < channels; ++c, p += 2) {
                        const float g = GainInto(glide.from[c], glide.to[c], glide.pace[c], into, perFrame);
                        const auto q = static_cast<std::int32_t>(g * 65536.0f + 0.5f);
                        const std::int32_t v = static_cast<std::int16_t>(p[0] | p[1] << 8) * q + 32768;
                        const auto out = static_cast<std::uint16_t>(v >> 16);
                        p[0] = static_cast<std::uint8_t>(out);
                        p[1] = static_cast<std::uint8_t>(out >> 8);
                    }
                    continue;
                }
                for (int c = 0; c < channels; ++c, p += sampleBytes)
                    ScaleSample(p, format_.bits, GainInto(glide.from[c], glide.to[c], glide.pace[c], into, perFrame));
            }
            ScaleFrames(p, to - settled, format_, still);
        }
        if (glide.frame <= first) break;
    }
}

}  // namespace out_ds
