// The course of the host's volume and pan, as pure arithmetic: the gains it
// asked for lately and when. A fade asks for a new one every 10 ms; when they
// have all moved one way for long enough, the pace between the first and the
// last is the course, and the gains the host will ask for next are foreseen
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
    // What is looked back on, and the least of it that makes a course.
    static constexpr auto kWindow = std::chrono::milliseconds(300);
    static constexpr auto kLeast = std::chrono::milliseconds(100);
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

    // The pace of each channel's gain, per second, when the gains noted over
    // at least kLeast all went one way (each channel rising, falling or
    // standing), some moved, and none faster than kMostPace.
    bool Pace(float* perSecond) const {
        if (seen_.size() < 3) return false;
        const Seen& first = seen_.front();
        const Seen& last = seen_.back();
        const double seconds = std::chrono::duration<double>(last.at - first.at).count();
        if (last.at - first.at < kLeast) return false;
        bool moved = false;
        for (int c = 0; c < channels_; ++c) {
            const float way = last.gains[c] - first.gains[c];
            for (std::size_t i = 1; i < seen_.size(); ++i) {
                const float step = seen_[i].gains[c] - seen_[i - 1].gains[c];
                if ((way >= 0 && step < 0) || (way <= 0 && step > 0)) return false;
            }
            perSecond[c] = static_cast<float>(way / seconds);
            if (std::abs(perSecond[c]) > kMostPace) return false;
            moved = moved || way != 0;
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
