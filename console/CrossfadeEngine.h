// The fades of the show, without widgets or plug-ins: each slot in a fade has
// a level, a share of its own volume, that goes from where it stands to 0 or
// 1 on an equal-power (quarter sine) curve over a time of its own. Given the
// clock, Step answers the volumes to send and the slots to stop; the console
// hands them to its slots. A crossfade is a rise and falls that start
// together; a fade-out or a panic is falls alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "WinampIOPlugins.h"

// The level at t (0..1) of a part going from From to To (0 or 1): on the
// quarter sine wave, from the angle where From lies, so that a fade that
// takes over from another goes on from where its levels are.
double FadeLevel(double From, double To, double t);

// What one slot's output is to be given: Volume (0..255); Stop once it has
// fallen to nothing. Generation is the slot's load the part was started for.
struct TFadeStep {
    TPlayerNumber Slot = 0;
    std::uint64_t Generation = 0;
    int Volume = 0;
    bool Stop = false;

    bool operator==(const TFadeStep&) const = default;
};

class TCrossfadeEngine {
public:
    // How long a slot that has fallen to nothing keeps playing at volume 0
    // before it is stopped: the output glides to its new volume over 10 ms,
    // from 10 ms past what the sound server has played, so the stop cuts
    // nothing that is heard (a cut, a fade of no time, stops at once).
    static constexpr int kSettleMs = 30;

    // Slot's level goes from where it stands (From when the slot, in this
    // generation, is in no fade) to To (0 or 1) over Ms milliseconds from
    // NowMs, against its own Volume. A time of 0 or less gets there on the
    // next step.
    void Fade(TPlayerNumber Slot, std::uint64_t Generation, double From, double To, int Ms,
              std::int64_t NowMs, int Volume);
    // Every slot of a fade under way falls from where it stands over Ms
    // from NowMs; those already falling sooner than that keep their end.
    void FadeAllOut(int Ms, std::int64_t NowMs);
    // The slot leaves its fade, its output left where it is.
    void Leave(TPlayerNumber Slot);
    // The slot is in a fade for this load of it.
    bool InFade(TPlayerNumber Slot, std::uint64_t Generation) const;
    // ... and it is falling.
    bool Falling(TPlayerNumber Slot, std::uint64_t Generation) const;
    // Any slot in a fade.
    bool Active() const;
    // The level the slot stands at (0..1), 1 for a slot in no fade.
    double Level(TPlayerNumber Slot) const;
    // The slot's own volume changed: the volume to send at once when it is
    // in a fade (its level of the new volume), none otherwise.
    std::optional<int> SetVolume(TPlayerNumber Slot, int Volume);

    // The volumes that changed since the last step, at NowMs, in slot order;
    // a part that has arrived leaves the fade with its last step: its own
    // volume once risen; once fallen, 0, and kSettleMs later Stop.
    std::vector<TFadeStep> Step(std::int64_t NowMs);

private:
    struct TPart {
        bool InFade = false;
        std::uint64_t Generation = 0;
        double From = 0, To = 0, Level = 0;
        std::int64_t StartMs = 0;
        int Ms = 0;
        int Volume = 0;
        int Sent = -1;  // the volume last given, -1 before the first step
        bool Settling = false;  // fallen to 0, to be stopped at StartMs + Ms + kSettleMs
    };
    std::array<TPart, kPlayerCount + 1> parts_{};
};
