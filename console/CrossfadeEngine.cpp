/*
 * Keeps one fade part per slot in parts_, indexed by slot number, and Step walks slots 1 to
 * kPlayerCount. Fade, FadeAllOut, Leave and SetVolume change a part, and Step, called on each tick
 * with the same clock, recomputes every Level through FadeLevel. It emits only the volumes that
 * changed. Matching Generation lets a new Fade take over a running part only when both are for the
 * same load of the slot.
 */
#include "CrossfadeEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

double FadeLevel(double From, double To, double t) {
    constexpr double quarter = std::numbers::pi / 2;
    t = std::clamp(t, 0.0, 1.0);
    // A rise follows sin from asin(From). For example, From 0.5 gives an angle of pi/6, which
    // reaches pi/3 at t 0.5 (level 0.866) and pi/2 (level 1) at t 1.
    if (To > 0) {
        const double a = std::asin(std::clamp(From, 0.0, 1.0));
        return std::sin(a + t * (quarter - a));
    }
    // A fall follows cos. From 1 at t 0.5 gives cos(pi/4) = 0.707, so a rise from 0 and a fall
    // from 1 started together have squares summing to 1 throughout.
    const double a = std::acos(std::clamp(From, 0.0, 1.0));
    return std::cos(a + t * (quarter - a));
}

void TCrossfadeEngine::Fade(TPlayerNumber Slot, std::uint64_t Generation, double From, double To,
                            int Ms, std::int64_t NowMs, int Volume) {
    TPart& part = parts_[Slot];
    // Continuing the same generation keeps the current Level and Sent, so nothing is resent if
    // unchanged. A fresh part starts at From with Sent -1, so its first step always sends.
    const bool going = part.InFade && part.Generation == Generation;
    const double level = going ? part.Level : From;
    const int sent = going ? part.Sent : -1;
    part = {true, Generation, level, To, level, NowMs, Ms, Volume, sent};
}

void TCrossfadeEngine::FadeAllOut(int Ms, std::int64_t NowMs) {
    for (TPart& part : parts_) {
        if (!part.InFade) continue;
        // Skipped: settling parts, and falls ending no later than the new end. For example, a fall
        // from 1000 over 500 ends at 1500, and a panic at 1200 over 2000 would end at 3200, so the
        // fall is left alone.
        if (part.To == 0 && (part.Settling || part.StartMs + part.Ms <= NowMs + Ms)) continue;
        // Resumes from the Level of the last Step, not from the level at NowMs.
        part.From = part.Level;
        part.To = 0;
        part.StartMs = NowMs;
        part.Ms = Ms;
    }
}

void TCrossfadeEngine::Leave(TPlayerNumber Slot) { parts_[Slot] = {}; }

bool TCrossfadeEngine::InFade(TPlayerNumber Slot, std::uint64_t Generation) const {
    return parts_[Slot].InFade && parts_[Slot].Generation == Generation;
}

bool TCrossfadeEngine::Falling(TPlayerNumber Slot, std::uint64_t Generation) const {
    return InFade(Slot, Generation) && parts_[Slot].To == 0;
}

bool TCrossfadeEngine::Active() const {
    return std::any_of(parts_.begin(), parts_.end(), [](const TPart& p) { return p.InFade; });
}

double TCrossfadeEngine::Level(TPlayerNumber Slot) const {
    return parts_[Slot].InFade ? parts_[Slot].Level : 1.0;
}

std::optional<int> TCrossfadeEngine::SetVolume(TPlayerNumber Slot, int Volume) {
    TPart& part = parts_[Slot];
    if (!part.InFade) return std::nullopt;
    part.Volume = Volume;
    // For example, level 0.5 of volume 200 sends 100. Recording it in Sent keeps Step from sending
    // it again.
    part.Sent = static_cast<int>(std::lround(part.Level * Volume));
    return part.Sent;
}

std::vector<TFadeStep> TCrossfadeEngine::Step(std::int64_t NowMs) {
    std::vector<TFadeStep> steps;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        TPart& part = parts_[n];
        if (!part.InFade) continue;
        const double t =
            part.Ms <= 0 ? 1.0 : std::clamp(static_cast<double>(NowMs - part.StartMs) / part.Ms, 0.0, 1.0);
        part.Level = FadeLevel(part.From, part.To, t);
        // A finished rise hands back the slot's full Volume, and clearing the part makes Level
        // answer 1.
        if (t >= 1 && part.To > 0) {
            steps.push_back({n, part.Generation, part.Volume, false});
            part = {};
            continue;
        }
        if (t >= 1) {
            // A cut (Ms 0 or less) stops at once. Otherwise, starting at 1000 over 500 sends 0 at
            // the first step from 1500 and Stop at the first step from 1530.
            const bool settled = part.Ms <= 0 || NowMs >= part.StartMs + part.Ms + kSettleMs;
            if (!settled && !part.Settling) steps.push_back({n, part.Generation, 0, false});
            part.Settling = true;
            part.Sent = 0;
            if (settled) {
                steps.push_back({n, part.Generation, 0, true});
                part = {};
            }
            continue;
        }
        const int now = static_cast<int>(std::lround(part.Level * part.Volume));
        if (now != part.Sent) steps.push_back({n, part.Generation, now, false});
        part.Sent = now;
    }
    return steps;
}
