// Slots initialised and unloaded over and over with the real plug-ins on their
// paced null sink: the process keeps the same open files and threads.
#include <QMimeDatabase>
#include <QStatusBar>

#include "ConsoleTestSupport.h"
#include "ProcessCounts.h"

namespace {

QString Song() { return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/two_seconds.mp3"); }

class SoakTest : public PlayerFixture {
protected:
    // Initialises the slots, plays them a moment, and unloads them.
    void Cycle(TPlayerNumber first, TPlayerNumber last) {
        for (TPlayerNumber n = first; n <= last; ++n) {
            Init(n, Song());
            ASSERT_TRUE(Channels.Loaded[n]) << form->StatusBar1->currentMessage().toStdString();
            form->PlayN[n]->click();
        }
        // Each slot is heard (its output time moves) before it goes.
        const bool played = WaitUntil([&] {
            for (TPlayerNumber n = first; n <= last; ++n)
                if (Channels.Players[n].OutModule->GetOutputTime() <= 0) return false;
            return true;
        });
        ASSERT_TRUE(played) << "a slot did not play";
        for (TPlayerNumber n = first; n <= last; ++n) UnloadPlayer(Channels, n);
    }
};

}  // namespace

TEST_F(SoakTest, CyclingSlotsLeavesTheSameFilesAndThreads) {
    // The first cycles set up what the process keeps for good (the sound
    // library's own state, Qt's dialog; the dialog's second use reads its
    // folder anew, and Qt's file types open their cache then).
    Cycle(1, 1);
    Cycle(1, 1);
    // Qt's file types keep their cache open for good once read; the dialog's
    // reader thread reads it whenever it gets to it, so it is read here first.
    (void)QMimeDatabase().mimeTypeForFile(QStringLiteral("song.mp3"), QMimeDatabase::MatchExtension);
    const ProcessCounts before = ProcessCounts::Now();

    for (int i = 0; i < 30 && !HasFatalFailure(); ++i) Cycle(1, 1);
    for (int i = 0; i < 4 && !HasFatalFailure(); ++i) Cycle(1, kPlayerCount);

    const ProcessCounts after = ProcessCounts::Now();
    EXPECT_EQ(after.files, before.files) << "newly open: " << after.FilesNotIn(before);
    EXPECT_EQ(after.threads, before.threads);
}
