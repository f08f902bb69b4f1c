// The player controls: play and stop any slot; play, stop and pause the
// current one; its volume; seeking on the length bar; choosing the current
// player; elapsed or remaining time.
#include "Main.h"

#include <QFile>
#include <QFileInfo>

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
    const double W = LengthBar->width();
    // Dragged far past the bar's end, a long song's time leaves int.
    const double T = std::trunc((L / 100.0) * (X / (W / 100.0)));
    return static_cast<int>(std::clamp(T, double(INT_MIN), double(INT_MAX)));
}

void TMainForm::CurPlayClick() { PlayClick(CurrentPlayer); }

void TMainForm::PlayClick(TPlayerNumber N) {
    // A slot that is not loaded has already said why, when its load failed.
    if (!PlayPlayer(Channels, N) && Channels.Loaded[N])
        ShowStatus(N, QStringLiteral("cannot play %1").arg(FileNameOf(Channels.Players[N])));
}

void TMainForm::CurStopClick() {
    const TPlayerNumber C = CurrentPlayer;
    const TPlayer& p = Channels.Players[C];
    StopPlayer(Channels, C);
    LengthBar->SetPosition(0);
    SongTime->SetCaption(StoppedText(p));
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    if (C != 0 && !p.LengthText.empty()) SongTimeN[C]->SetCaption(StoppedText(p));
}

void TMainForm::StopClick(TPlayerNumber N) {
    StopPlayer(Channels, N);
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
    if (CurrentSlotRunning()) p.OutModule->SetVolume(V);
}

void TMainForm::SelCurPlayerChange() {
    // Before the first initialisation the box only names the slot InitCurrent
    // will take.
    if (CurrentPlayer == 0) return;
    const auto S = static_cast<TPlayerNumber>(SelCurPlayer->Value());
    const TPlayer& s = Channels.Players[S];
    if (!s.LengthText.empty()) {
        CurrentPlayer = S;
        if (s.Volume > 0) VolumeBar->SetPosition(s.Volume);
        for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(true);
        return;
    }
    // Still the previous slot's bar: it is the previous slot that gets 255.
    VolumeBar->SetPosition(255);
    LengthBar->SetPosition(0);
    CurrentPlayer = S;
    SongTime->SetCaption(kSongTimeReset);
    BeforeNext->SetCaption(kCountdownReset);
    CrossfadeTime->SetCaption(kCountdownReset);
    for (TSpeedButton* button : {CurPlay, CurStop, CurPause}) button->setEnabled(false);
}

void TMainForm::SongTimeClick() { ShowElapsed = !ShowElapsed; }

void TMainForm::LengthBarMouseDown(Qt::MouseButton, int X) {
    if (!CurrentSlotRunning()) return;
    LengthBar->SetShowHint(false);
    LengthBar->setToolTip(QString::fromStdString(FormatSongTime(SeekTime(X))));
    Channels.Players[CurrentPlayer].InModule->SetOutputTime(SeekTime(X));
    LengthBar->SetShowHint(true);
}

void TMainForm::LengthBarMouseMove(Qt::MouseButtons Buttons, int X) {
    if (!CurrentSlotRunning()) return;
    In_Module* in = Channels.Players[CurrentPlayer].InModule;
    LengthBar->SetShowHint(false);
    LengthBar->setToolTip(QString::fromStdString(FormatSongTime(SeekTime(X))));
    // Compared with the length in milliseconds, not the bar's width: a drag
    // past the bar's end goes on seeking.
    if ((Buttons & Qt::LeftButton) && X >= 0 && X <= in->GetLength())
        in->SetOutputTime(SeekTime(X));
    LengthBar->SetShowHint(true);
}

void TMainForm::LengthBarMouseUp(Qt::MouseButton, int) { LengthBar->SetShowHint(false); }
