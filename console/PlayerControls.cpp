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

QString FileNameOf(const TPlayer& p) {
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(p.FileName))).fileName();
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

QString TMainForm::CannotPlayText(TPlayerNumber N) const {
    const TPlayer& p = Channels.Players[N];
    QString text = QStringLiteral("cannot play %1").arg(FileNameOf(p));
    // What the input plug-in's Play answered: -1 it could not open the file,
    // 1 the file holds no MPEG audio, 2 no sound output would open. A song
    // that started but never gave output answered 0.
    switch (p.PlayResult) {
    case -1: {
        const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(p.FileName)));
        if (file.isFile()) return text + QStringLiteral(": cannot open it");
        // A named pipe, a device, a socket: there, but not a song's file.
        if (file.exists() && !file.isDir()) return text + QStringLiteral(": not a regular file");
        return text + QStringLiteral(": no such file");
    }
    case 0: return text + QStringLiteral(": no sound came from it");
    case 1: return text + QStringLiteral(": not an MP3 song");
    case 2: return text + QStringLiteral(": no sound output");
    default: return text;
    }
}

void TMainForm::PlayClick(TPlayerNumber N) {
    if (N == 0) return;
    TPlayer& p = Channels.Players[N];
    if (!Channels.Loaded[N]) {
        // Said again here: a later success may have cleared the line.
        ShowStatus(N, p.LoadError.empty()
                          ? QStringLiteral("no song to play")
                          : QStringLiteral("no song to play: ") + QString::fromLocal8Bit(p.LoadError));
        return;
    }
    // The output keeps the volume of its last song: the song starts at the
    // one the slot shows, from its first sample. A Play is no part of a fade.
    LeaveCrossfade(N);
    p.OutModule->SetVolume(p.Volume);
    const bool playing = PlayPlayer(Channels, N);
    ForgetEnds(N);
    if (!playing) ShowStatus(N, CannotPlayText(N));
    WakeTicks();
}

void TMainForm::CurStopClick() {
    const TPlayerNumber C = CurrentPlayer;
    const TPlayer& p = Channels.Players[C];
    if (C != 0) LeaveCrossfade(C);
    StopPlayer(Channels, C);
    ForgetEnds(C);
    LengthBar->SetPosition(0);
    SongTime->SetCaption(StoppedText(p));
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    if (C != 0 && !p.LengthText.empty()) SongTimeN[C]->SetCaption(StoppedText(p));
}

void TMainForm::StopClick(TPlayerNumber N) {
    LeaveCrossfade(N);
    StopPlayer(Channels, N);
    ForgetEnds(N);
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
    const TPlayer& p = Channels.Players[CurrentPlayer];
    if (p.OutModule->IsPlaying() > 0 || p.InModule->IsPaused() == 1) {
        if (p.InModule->IsPaused() == 1) {
            p.InModule->UnPause();
            CurPause->setChecked(false);
            WakeTicks();
        } else {
            p.InModule->Pause();
            CurPause->setChecked(true);
        }
    }
}

void TMainForm::VolumeBarChange() {
    // With no current player the value lands in the table's spare element 0.
    const int V = VolumeBar->Position();
    TPlayer& p = Channels.Players[CurrentPlayer];
    p.Volume = static_cast<std::uint8_t>(V);
    // A slot in a crossfade takes its new volume at the fade's next step.
    if (CurrentSlotRunning() && !InCrossfade(CurrentPlayer)) p.OutModule->SetVolume(V);
}

void TMainForm::ShowVolume(int V) {
    // The bar only shows: VolumeBarChange would hand the value to a slot.
    const QSignalBlocker quiet(VolumeBar);
    VolumeBar->SetPosition(V);
}

void TMainForm::ShowNoCurrentSong() {
    ShowVolume(255);
    LengthBar->SetPosition(0);
    SongTime->SetCaption(kSongTimeReset);
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    CurPause->setChecked(false);
    for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(false);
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
        in->SetOutputTime(T);
        ForgetEnds(CurrentPlayer);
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
        in->SetOutputTime(T);
        ForgetEnds(CurrentPlayer);
        WakeTicks();
    }
    LengthBar->SetShowHint(true);
}

void TMainForm::LengthBarMouseUp(Qt::MouseButton, int) { LengthBar->SetShowHint(false); }
