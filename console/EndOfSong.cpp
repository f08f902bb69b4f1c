// The end of a song: an input plug-in posts message 1026 to its slot's panel
// window at its song's end. A slot whose Loop box is checked starts again;
// otherwise the replay setting decides: "Replay All" every slot, "Replay
// Current" only the current player, "No Replay" none. A song that does not
// start again is stopped.
#include "Main.h"

#include <QCheckBox>

namespace {

// How far short of its length a song's time may stop and the song still have
// played out: the length is measured, the output time is the sound heard.
constexpr int kEndSlackMs = 50;

}  // namespace

TPlayerNumber TMainForm::SlotOfPanel(HWND Window) const {
    if (!Window) return 0;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
        if (panelWindows_[n] == Window) return n;
    return 0;
}

void TMainForm::AppMessage(MSG& Msg, bool& Handled) {
    if (Msg.message != kSongEndMessage) return;
    Handled = true;

    // Only a slot's own end acts, and only on that slot.
    const TPlayerNumber N = SlotOfPanel(Msg.hwnd);
    if (N == 0 || !Channels.Loaded[N]) return;
    const TPlayer& p = Channels.Players[N];
    // And only a song that has really ended: one the user stopped stays
    // stopped, and one whose output plays again (restarted or sought since
    // the message was posted) or is paused has not ended. How far its time
    // ran past its length does not matter.
    if (!p.Active || p.OutModule->IsPlaying() > 0 || p.InModule->IsPaused() == 1) return;
    SongEnded(N);
}

bool TMainForm::PlaysAgain(TPlayerNumber N) const {
    // A song fading out is on its way off the air: its end is its stop.
    if (Slots[N].Falling()) return false;
    const int replay = ReplayRadioGroup->ItemIndex();
    return LoopCheckN[N]->isChecked() || replay == 1 || (replay == 2 && N == CurrentPlayer);
}

void TMainForm::CatchEnds() {
    // The end message comes a while after the last sound, which is silence
    // on air: a song that plays again is restarted at the first tick after
    // its output has played everything, at its length.
    for (TPlayerNumber N = 1; N <= kPlayerCount; ++N) {
        if (!Channels.Loaded[N] || !Channels.Players[N].Active || !PlaysAgain(N)) continue;
        const TPlayer& p = Channels.Players[N];
        const int Len = p.InModule->GetLength();
        // A song opened and never played has an output time of 0.
        const int Out = Slots[N].SongTime();
        if (Len <= 0 || Out <= 0 || Out < Len - kEndSlackMs) continue;
        if (p.OutModule->IsPlaying() > 0 || p.InModule->IsPaused() == 1) continue;
        SongEnded(N);
    }
}

void TMainForm::SongEnded(TPlayerNumber N) {
    TSlot& slot = Slots[N];
    if (PlaysAgain(N)) {
        if (slot.PlayAgain()) {
            WakeTicks();
            return;
        }
        ShowStatus(N, slot.CannotPlayText());
    } else {
        slot.Ended();
    }
    ShowStopped(N);
}
