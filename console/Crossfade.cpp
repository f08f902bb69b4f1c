// The Crossfade buttons: slot N starts and rises to its own volume while
// the slots on air fall to nothing and stop, over "Next Song Crossfade
// Time" seconds, on equal-power curves; slot N becomes the current player.
// The levels are the output plug-ins' own volume, stepped from the
// console's 10 ms timer, so any output that honours SetVolume fades.
#include "Main.h"

#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The level at t (0..1) of a part going from From to To (0 or 1): on the
// quarter sine wave, from the angle where From lies, so that a fade that
// takes over from another goes on from where its levels are.
double FadeLevel(double From, double To, double t) {
    constexpr double quarter = std::numbers::pi / 2;
    if (To > 0) {
        const double a = std::asin(std::clamp(From, 0.0, 1.0));
        return std::sin(a + t * (quarter - a));
    }
    const double a = std::acos(std::clamp(From, 0.0, 1.0));
    return std::cos(a + t * (quarter - a));
}

bool HasSong(TPlayerNumber N) { return N != 0 && Channels.Loaded[N] && !Channels.Players[N].LengthText.empty(); }

}  // namespace

void TMainForm::CreateShowFeatures() {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
        connect(CrossfadeN[n], &QPushButton::clicked, this, [this, n] { CrossfadeClick(n); });
    // After the monitor's own handler, on the same tick.
    connect(Timer1, &QTimer::timeout, this, &TMainForm::ShowTick);
    InstallKeys();
}

void TMainForm::ShowTick() {
    CatchEnds();
    StepCrossfade();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        const bool can = HasSong(n) && n != CurrentPlayer;
        if (CrossfadeN[n]->isEnabled() != can) CrossfadeN[n]->setEnabled(can);
    }
}

void TMainForm::LeaveCrossfade(TPlayerNumber N) { fade_[N] = {}; }

void TMainForm::CrossfadeClick(TPlayerNumber N) {
    if (!HasSong(N) || N == CurrentPlayer) return;
    TPlayer& next = Channels.Players[N];
    const TPlayerNumber from = CurrentPlayer;
    const int ms = CrossfadeValue->Value() * 1000;

    // Slot N rises from where it is when it is fading out, else from silence.
    const bool rising = InCrossfade(N);
    const double level = rising ? fade_[N].Level : 0.0;
    if (!rising) {
        // A cut starts at the slot's own volume.
        next.OutModule->SetVolume(ms > 0 ? 0 : next.Volume);
        const bool playing = PlayPlayer(Channels, N);
        ForgetEnds(N);
        if (!playing) {
            // Nothing to fade into: what is on air stays as it is.
            next.OutModule->SetVolume(next.Volume);
            ShowStatus(N, CannotPlayText(N));
            return;
        }
    }
    // Whatever is on air falls from where it is: the current player from
    // its full volume, slots of a fade under way from their levels.
    for (TFadePart& part : fade_)
        if (part.Out) part = {part.Out, part.Level, 0, part.Level};
    if (from != 0 && !InCrossfade(from) && Channels.Loaded[from] && Channels.Players[from].Active)
        fade_[from] = {Channels.Players[from].OutModule, 1, 0, 1};
    fade_[N] = {next.OutModule, level, 1, level};
    fadeMs_ = ms;
    fadeClock_.restart();
    WakeTicks();

    // Slot N is the current player: the selector, the panel and the volume
    // bar follow, as when the user picks it.
    if (SelCurPlayer->Value() != N) {
        SelCurPlayer->SetValue(N);
    } else {
        SelCurPlayerChange();
    }
    // A time of 0 is a cut: this step ends the fade.
    StepCrossfade();
    ShowTick();
}

void TMainForm::StepCrossfade() {
    bool any = false;
    for (const TFadePart& part : fade_) any = any || part.Out;
    if (!any) return;
    const double t =
        fadeMs_ <= 0 ? 1.0 : std::clamp(static_cast<double>(fadeClock_.elapsed()) / fadeMs_, 0.0, 1.0);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        TFadePart& part = fade_[n];
        if (!part.Out) continue;
        TPlayer& p = Channels.Players[n];
        // Stopped, ended or given other plug-ins: no longer the fade's.
        if (!Channels.Loaded[n] || p.OutModule != part.Out || !p.Active) {
            part = {};
            continue;
        }
        const double level = FadeLevel(part.From, part.To, t);
        const auto before = std::lround(part.Level * p.Volume);
        const auto now = std::lround(level * p.Volume);
        part.Level = level;
        if (t >= 1) {
            const bool off = part.To == 0;
            part = {};
            if (off) {
                StopPlayer(Channels, n);
                ForgetEnds(n);
                ShowStopped(n);
                // The next Play sets its volume again.
                continue;
            }
            p.OutModule->SetVolume(p.Volume);
            continue;
        }
        if (now != before || t == 0) p.OutModule->SetVolume(static_cast<int>(now));
    }
}
