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

bool HasSong(TPlayerNumber N) { return N != 0 && MainForm->Slots[N].HasSong(); }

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
        const bool can = Slots[n].HasSong() && n != CurrentPlayer;
        if (CrossfadeN[n]->isEnabled() != can) CrossfadeN[n]->setEnabled(can);
    }
}

void TMainForm::CrossfadeClick(TPlayerNumber N) {
    if (N == 0 || !Slots[N].HasSong() || N == CurrentPlayer) return;
    TSlot& next = Slots[N];
    const TPlayerNumber from = CurrentPlayer;
    const int ms = CrossfadeValue->Value() * 1000;
    const std::int64_t now = FadeNow();

    // Slot N rises from where it is when it is fading out (this song of it),
    // else from silence.
    const bool rising = next.InFade() && next.Running();
    if (!rising) {
        // A cut starts at the slot's own volume.
        TPlayer& p = next.Player();
        Fades.Leave(N);
        p.OutModule->SetVolume(ms > 0 ? 0 : p.Volume);
        const bool playing = PlayPlayer(Channels, N);
        next.ForgetEnds();
        if (!playing) {
            // Nothing to fade into: what is on air stays as it is.
            p.OutModule->SetVolume(p.Volume);
            ShowStatus(N, next.CannotPlayText());
            return;
        }
    }
    // Whatever is on air falls from where it is: the current player from
    // its full volume, slots of a fade under way from their levels.
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
        if (n != N && Slots[n].InFade()) Slots[n].FadeTo(0, 0, ms, now);
    if (from != 0 && from != N && !Slots[from].InFade() && Slots[from].Running())
        Slots[from].FadeTo(1, 0, ms, now);
    next.FadeTo(0, 1, ms, now);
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

void TMainForm::FadeOutClick() {
    const TPlayerNumber C = CurrentPlayer;
    if (C == 0 || !Slots[C].HasSong() || !Slots[C].Running()) return;
    TSlot& slot = Slots[C];
    // Pressed again during its fade-out (or on a slot falling in a
    // crossfade): the cut. A paused song is silent already.
    if (slot.Falling() || slot.Paused()) {
        CurStopClick();
        WakeTicks();
        return;
    }
    const int ms = std::max(CrossfadeValue->Value() * 1000, kFadeOutLeastMs);
    slot.FadeTo(1, 0, ms, FadeNow());
    WakeTicks();
    StepCrossfade();
}

void TMainForm::PanicClick() {
    const std::int64_t now = FadeNow();
    if (panicEndMs_ >= 0 && now <= panicEndMs_ && Fades.Active()) {
        // Again during the panic's fade: everything stops at once.
        panicEndMs_ = -1;
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
            if (!Slots[n].Running()) continue;
            Slots[n].Stop();
            ShowStopped(n);
        }
        WakeTicks();
        return;
    }
    panicEndMs_ = now + kPanicFadeMs;
    // A fade under way goes on down from where it stands; one that falls
    // sooner keeps its end.
    Fades.FadeAllOut(kPanicFadeMs, now);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        TSlot& slot = Slots[n];
        if (!slot.Running()) continue;
        // A paused song is silent already, and one opened but never played
        // has nothing to fade: they stop.
        if (slot.Paused() || !slot.Sounding()) {
            slot.Stop();
            ShowStopped(n);
            continue;
        }
        if (!slot.InFade()) slot.FadeTo(1, 0, kPanicFadeMs, now);
    }
    WakeTicks();
    StepCrossfade();
}

void TMainForm::StepCrossfade() {
    if (!Fades.Active()) return;
    for (const TFadeStep& step : Fades.Step(FadeNow())) {
        // The next Play sets its volume again.
        if (Slots[step.Slot].Apply(step)) ShowStopped(step.Slot);
    }
}
