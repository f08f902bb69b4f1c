// The course of the host's volume and pan, as pure arithmetic: the gains it
// asked for lately and when. A fade asks for a new one every 10 ms; when the
// latest have moved one way for long enough, the pace between the first and
// the last of them is the course, and the gains the host will ask for next are foreseen
// along it. The server's stream writes a fade ahead along its course and
// writes it again only when the host leaves it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

#include "Pcm.h"

namespace out_ds {

class TargetCourse {
public:
    using Clock = std::chrono::steady_clock;
    // What is looked back on, and the least of it that makes a course (two
    // of a fade's steps: a slot that starts in a fade knows its course
    // within them).
    static constexpr auto kWindow = std::chrono::milliseconds(300);
    static constexpr auto kLeast = std::chrono::milliseconds(20);
    // Gains asked this far apart belong to two moves, not one.
    static constexpr auto kBreak = std::chrono::milliseconds(100);
    // A gain this close to the one foreseen is on course: half again the step
    // of one volume unit, the stair a fade in whole units climbs.
    static constexpr float kTolerance = 1.5f / 255;
    // Faster than this (the whole range in two seconds) is no course: a hand
    // dragging the volume bar stops where it will, and the gain written ahead
    // would go on past it until the stop is seen.
    static constexpr float kMostPace = 0.5f;

    void Clear() { seen_.clear(); }

    // The host asked for `gains` at `at` (no earlier than the last noted).
    void Note(Clock::time_point at, const float* gains, int channels) {
        if (!seen_.empty() && (at - seen_.back().at > kBreak || at < seen_.back().at)) seen_.clear();
        Seen s{at, {}};
        std::copy(gains, gains + channels, s.gains);
        seen_.push_back(s);
        channels_ = channels;
        while (seen_.size() > 2 && at - seen_[1].at >= kWindow) seen_.pop_front();
    }

    // The pace of each channel's gain, per second, when the latest of the
    // gains noted went one way (each channel rising, falling or standing)
    // for at least kLeast, some moved, and none faster than kMostPace.
    bool Pace(float* perSecond) const {
        if (seen_.size() < 2) return false;
        // The latest run one way: back from the newest while no channel turns.
        std::size_t from = seen_.size() - 1;
        int way[kMaxChannels] = {};
        for (; from > 0; --from) {
            bool turns = false;
            for (int c = 0; c < channels_ && !turns; ++c) {
                const float step = seen_[from].gains[c] - seen_[from - 1].gains[c];
                const int sign = (step > 0) - (step < 0);
                if (sign != 0 && way[c] != 0 && sign != way[c]) turns = true;
                else if (sign != 0) way[c] = sign;
            }
            if (turns) break;
        }
        const Seen& first = seen_[from];
        const Seen& last = seen_.back();
        if (last.at - first.at < kLeast) return false;
        const double seconds = std::chrono::duration<double>(last.at - first.at).count();
        bool moved = false;
        for (int c = 0; c < channels_; ++c) {
            perSecond[c] = static_cast<float>((last.gains[c] - first.gains[c]) / seconds);
            if (std::abs(perSecond[c]) > kMostPace) return false;
            moved = moved || perSecond[c] != 0;
        }
        return moved;
    }

    // Where a course of `perSecond` from `gains` at `at` stands at `then`.
    static float Along(float gain, float perSecond, Clock::time_point at, Clock::time_point then) {
        return std::clamp(gain + perSecond * static_cast<float>(std::chrono::duration<double>(then - at).count()),
                          0.0f, 1.0f);
    }

private:
    struct Seen {
        Clock::time_point at;
        float gains[kMaxChannels];
    };
    std::deque<Seen> seen_;
    int channels_ = 0;
};

}  // namespace out_ds
