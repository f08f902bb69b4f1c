// The end of a song: an input plug-in posts message 1026 to its slot's panel
// window at its song's end, and the replay setting decides what happens when
// that slot is the current player.
#include "Main.h"

void TMainForm::AppMessage(MSG& Msg, bool& Handled) {
    if (Msg.message != kSongEndMessage) return;
    Handled = true;

    // Only the current player's own end acts: another slot's end says
    // nothing about the song on air.
    const TPlayerNumber P = CurrentPlayer;
    if (P == 0 || !Channels.Loaded[P] || !panelWindows_[P] || Msg.hwnd != panelWindows_[P]) return;
    TPlayer& p = Channels.Players[P];
    // And only a song that has really ended: one the user stopped stays
    // stopped, and one whose output plays again (restarted or sought since
    // the message was posted) or is paused has not ended. How far its time
    // ran past its length does not matter.
    if (!p.Active || p.OutModule->IsPlaying() > 0 || p.InModule->IsPaused() == 1) return;

    const int replay = ReplayRadioGroup->ItemIndex();
    p.InModule->Stop();
    if (replay == 1 || replay == 2) {
        p.PlayResult = p.InModule->Play(p.FileName.c_str());
        if (p.PlayResult != 0) {
            p.Active = false;
            ShowStatus(P, CannotPlayText(P));
        }
    } else {
        LengthBar->SetPosition(0);
        SongTime->SetCaption(kSongTimeReset);
    }
    ForgetEnds(P);
}

void TMainForm::ForgetEnds(TPlayerNumber N) {
    // An end posted before the slot's song was restarted, sought, stopped or
    // replaced belongs to a song that is no longer there.
    const HWND panel = panelWindows_[N];
    if (!panel) return;
    MSG stale;
    while (PeekMessage(&stale, panel, kSongEndMessage, kSongEndMessage, PM_REMOVE)) {
    }
}
