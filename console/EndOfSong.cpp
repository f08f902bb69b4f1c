// The end of a song: an input plug-in posts message 1026 at its song's end,
// and the replay setting decides what happens to the current player's song.
#include "Main.h"

void TMainForm::AppMessage(MSG& Msg, bool& Handled) {
    if (Msg.message != kSongEndMessage) return;
    Handled = true;

    const TPlayerNumber P = CurrentPlayer;
    if (P == 0 || !Channels.Loaded[P]) return;
    TPlayer& p = Channels.Players[P];
    const int Out = p.OutModule->GetOutputTime();
    const int Len = p.InModule->GetLength();
    const int Pos = LengthBar->Position();

    // Judged by the current player's progress alone, whichever slot posted:
    // an end counts while its percentage is the one the bar shows. A song of
    // no length has no percentage and never ends this way.
    const std::optional<std::int64_t> percent = SongPercent(Out, Len);
    if (!percent || *percent != Pos) return;

    const int replay = ReplayRadioGroup->ItemIndex();
    p.InModule->Stop();
    if (replay == 1 || replay == 2) {
        p.InModule->Play(p.FileName.c_str());
    } else {
        LengthBar->SetPosition(0);
        SongTime->SetCaption(kSongTimeReset);
    }
}
