// The gain of each frame written to the sound server, as pure arithmetic:
// glides of the volume and pan, each from a frame on, from the gain there to
// a target at the device's rate of change (kRampSeconds across the whole
// range), and the scaling of PCM by them. A target may move on at a steady
// pace (a fade's course, foreseen): the gain then follows it, to silence or
// full scale and no further. The server's stream keeps them
// from the first frame a rewrite may still reach on; the main loop's lock
// guards them there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Pcm.h"

namespace out_ds {

class GainGlides {
public:
    // One glide from `frame` on, already at `gains` (a new stream, a flush).
    void Reset(std::uint64_t frame, const float* gains, const Format& format);

    // A glide to `to` from `start` on, from the gain that frame had; the
    // glides after it go, and those wholly before `heard` too (no rewrite
    // reaches them any more). With `pace` (gain per frame, per channel), the
    // target moves on from `to` at that pace, within 0 and 1.
    void GlideFrom(std::uint64_t start, const float* to, std::uint64_t heard, const float* pace = nullptr);

    // The gain of `channel` at `frame`.
    float GainAt(std::uint64_t frame, int channel) const;

    // Scales `frames` frames of PCM in place, the first of them `first`.
    void Apply(std::uint8_t* block, std::uint64_t first, std::uint64_t frames) const;

    std::size_t Count() const { return glides_.size(); }

    // Where a rewrite for a new gain starts: `margin` frames past what the
    // sink renders ahead of the ear (`sinkFrames`) beyond what is heard, and
    // never past what was played.
    static std::uint64_t RewriteStart(std::uint64_t played, std::uint64_t heard, std::uint64_t sinkFrames,
                                      std::uint64_t margin) {
        return std::min(played, heard + sinkFrames + margin);
    }

private:
    struct Glide {
        std::uint64_t frame;
        float from[kMaxChannels];
        float to[kMaxChannels];
        float pace[kMaxChannels];  // of the target, per frame; 0: it stays
    };

    float GainOf(const Glide& glide, std::uint64_t frame, int channel) const;

    Format format_{};
    std::vector<Glide> glides_;  // by frame
};

}  // namespace out_ds
