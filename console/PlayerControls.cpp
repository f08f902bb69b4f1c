// The player controls: play and stop any slot; play, stop and pause the
// current one; its volume; seeking on the length bar; choosing the current
// player; elapsed or remaining time.
#include "Main.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalBlocker>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

QString StoppedText(const TPlayer& p) {
    return QStringLiteral("0:00/") + QString::fromStdString(p.LengthText);
}

}  // namespace

bool TMainForm::CurrentSlotRunning() const {
    return CurrentPlayer != 0 && Channels.Loaded[CurrentPlayer] &&
           Channels.Players[CurrentPlayer].Active;
}

int TMainForm::SeekTime(int X) const {
    const double L = Channels.Players[CurrentPlayer].InModule->GetLength();
    if (L <= 0) return 0;
    const int W = LengthBar->width();
    // The pointer is held to the bar: a drag past either end stays at it, so
    // no time outside the song is sought or shown.
    const double x = std::clamp(X, 0, W);
    const double T = std::trunc((L / 100.0) * (x / (W / 100.0)));
    return static_cast<int>(std::clamp(T, 0.0, L));
}

void TMainForm::CurPlayClick() { PlayClick(CurrentPlayer); }

void TMainForm::PlayClick(TPlayerNumber N) {
    if (N == 0) return;
    TSlot& slot = Slots[N];
    if (!slot.Loaded()) {
        const TPlayer& p = slot.Player();
        // Said again here: a later success may have cleared the line.
        ShowStatus(N, p.LoadError.empty()
                          ? QStringLiteral("no song to play")
                          : QStringLiteral("no song to play: ") + QString::fromLocal8Bit(p.LoadError));
        return;
    }
    if (!slot.Play()) ShowStatus(N, slot.CannotPlayText());
    WakeTicks();
}

void TMainForm::CurStopClick() {
    const TPlayerNumber C = CurrentPlayer;
    const TPlayer& p = Channels.Players[C];
    if (C != 0) {
        Slots[C].Stop();
        ShowWarning(C, TStaticText::TWarning::None);
    } else {
        StopPlayer(Channels, C);
    }
    LengthBar->SetPosition(0);
    SongTime->SetCaption(StoppedText(p));
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    if (C != 0 && !p.LengthText.empty()) SongTimeN[C]->SetCaption(StoppedText(p));
}

void TMainForm::StopClick(TPlayerNumber N) {
    Slots[N].Stop();
    ShowWarning(N, TStaticText::TWarning::None);
    SongTimeN[N]->SetCaption(StoppedText(Channels.Players[N]));
    if (CurrentPlayer == N) {
        LengthBar->SetPosition(0);
        BeforeNext->SetCaption(kCountdownReset);
        CrossfadeTime->SetCaption(kCountdownReset);
    }
}

void TMainForm::CurPauseClick() {
    // After a failed re-initialisation the slot's plug-ins are gone: nothing
    // to pause.
    if (CurrentPlayer == 0 || !Channels.Loaded[CurrentPlayer]) {
        CurPause->setChecked(false);
        return;
    }
    TSlot& slot = Slots[CurrentPlayer];
    if (slot.Sounding() || slot.Paused()) {
        if (slot.Paused()) {
            slot.UnPause();
            CurPause->setChecked(false);
            WakeTicks();
        } else {
            slot.Pause();
            CurPause->setChecked(true);
            ShowWarning(CurrentPlayer, TStaticText::TWarning::None);
        }
    }
}

void TMainForm::VolumeBarChange() {
    // With no current player the value lands in the table's spare element 0.
    const auto V = static_cast<std::uint8_t>(VolumeBar->Position());
    if (CurrentPlayer == 0) {
        Channels.Players[0].Volume = V;
        return;
    }
    // Heard at once, also on a fading slot (at the fade's level of it).
    Slots[CurrentPlayer].SetVolume(V);
}

void TMainForm::ShowVolume(int V) {
    // The bar only shows: VolumeBarChange would hand the value to a slot.
    const QSignalBlocker quiet(VolumeBar);
    VolumeBar->SetPosition(V);
}

void TMainForm::ShowNoCurrentSong() {
    SongTime->SetWarning(TStaticText::TWarning::None);
    BeforeNext->SetWarning(TStaticText::TWarning::None);
    ShowVolume(255);
    LengthBar->SetPosition(0);
    SongTime->SetCaption(kSongTimeReset);
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    CurPause->setChecked(false);
    for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(false);
    ShowPluginButtons();
}

void TMainForm::SelCurPlayerChange() {
    // Before the first initialisation the box only names the slot InitCurrent
    // will take.
    if (CurrentPlayer == 0) return;
    const auto S = static_cast<TPlayerNumber>(SelCurPlayer->Value());
    const TPlayer& s = Channels.Players[S];
    // Choosing a slot changes no slot's volume: the bar shows the chosen
    // slot's own, and 255 for a slot without a song.
    const bool chosenNow = S != CurrentPlayer;
    CurrentPlayer = S;
    ShowPluginButtons();
    WakeTicks();
    if (Channels.Loaded[S] && !s.LengthText.empty()) {
        ShowVolume(s.Volume);
        for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(true);
        // The panel shows the chosen slot at once: a stopped song as
        // stopped, a running one as the monitor sees it.
        if (!s.Active) {
            ShowStopped(S);
        } else if (chosenNow) {
            CurPause->setChecked(s.InModule->IsPaused() == 1);
            Timer1Timer();
        }
        return;
    }
    ShowNoCurrentSong();
}

void TMainForm::ShowStopped(TPlayerNumber N) {
    ShowWarning(N, TStaticText::TWarning::None);
    const TPlayer& p = Channels.Players[N];
    const QString stopped = p.LengthText.empty() ? kSongTimeReset : StoppedText(p);
    SongTimeN[N]->SetCaption(stopped);
    if (N != CurrentPlayer) return;
    SongTime->SetCaption(stopped);
    LengthBar->SetPosition(0);
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    CurPause->setChecked(false);
}

void TMainForm::SongTimeClick() {
    ShowElapsed = !ShowElapsed;
    WakeTicks();
}

void TMainForm::LengthBarMouseDown(Qt::MouseButton, int X) {
    if (!CurrentSlotRunning()) return;
    In_Module* in = Channels.Players[CurrentPlayer].InModule;
    const int T = SeekTime(X);
    LengthBar->SetShowHint(false);
    LengthBar->setToolTip(QString::fromStdString(FormatSongTime(T)));
    // A song without a length has no place to seek to.
    if (in->GetLength() > 0) {
        Slots[CurrentPlayer].Seek(T);
        WakeTicks();
    }
    LengthBar->SetShowHint(true);
}

void TMainForm::LengthBarMouseMove(Qt::MouseButtons Buttons, int X) {
    if (!CurrentSlotRunning()) return;
    In_Module* in = Channels.Players[CurrentPlayer].InModule;
    const int T = SeekTime(X);
    LengthBar->SetShowHint(false);
    LengthBar->setToolTip(QString::fromStdString(FormatSongTime(T)));
    if ((Buttons & Qt::LeftButton) && in->GetLength() > 0) {
        Slots[CurrentPlayer].Seek(T);
        WakeTicks();
    }
    LengthBar->SetShowHint(true);
}

void TMainForm::LengthBarMouseUp(Qt::MouseButton, int) { LengthBar->SetShowHint(false); }
