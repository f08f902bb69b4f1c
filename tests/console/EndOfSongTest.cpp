// The end-of-song message against the test plug-ins: which messages the hook
// takes, and what the replay setting does with the current player's song.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

class EndOfSongTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        form->Timer1->stop();  // the bar holds what each case gives it
        WatchMessages([this](const MSG&) { ++seen; });
    }

    // Posts slot N's end of song from a plug-in thread and waits until the
    // hook has had it.
    void EndOfSong(TPlayerNumber N) {
        const int before = seen;
        ASSERT_TRUE(testplugins::PostSongEnd(N));
        ASSERT_TRUE(WaitUntil([&] { return seen > before; }));
    }

    int seen = 0;
};

}  // namespace

TEST_F(EndOfSongTest, TheReplaySettingActsWhenTheCurrentSongsProgressIsTheBars) {
    Init(3);
    Init(5, "/songs/b.mp3");
    ASSERT_EQ(CurrentPlayer, 3);
    struct Case {
        const char* what;
        int replay;
        int out, length, bar;
        TPlayerNumber from;
        Calls_ calls;  // of slot 3, the current player
        bool cleared;  // bar 0 and "0:00/0:00"
    };
    const Calls_ asked{"out.GetOutputTime", "in.GetLength"};
    const Calls_ replayed{"out.GetOutputTime", "in.GetLength", "in.Stop", "in.Play(/songs/a.mp3)"};
    const Calls_ stopped{"out.GetOutputTime", "in.GetLength", "in.Stop"};
    const Case cases[] = {
        {"Replay Current", 2, 180000, 180000, 100, 3, replayed, false},
        {"Replay All", 1, 180000, 180000, 100, 3, replayed, false},
        {"No Replay", 0, 180000, 180000, 100, 3, stopped, true},
        {"run 1 % past the length", 2, 181800, 180000, 100, 3, asked, false},
        {"the bar a tick behind", 2, 180000, 180000, 99, 3, asked, false},
        {"another slot's end, taken as the current one's", 2, 90000, 180000, 50, 5, replayed, false},
        {"another slot's end under No Replay", 0, 90000, 180000, 50, 5, stopped, true},
        {"a stopped song below 1 %", 2, 1000, 180000, 0, 3, replayed, false},
        {"a length of 0", 2, 0, 0, 0, 3, asked, false},
        {"no length", 2, 5000, -1, 0, 3, asked, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetScript(3, [&](testplugins::Script& s) {
            s.outputTime = c.out;
            s.length = c.length;
        });
        form->ReplayRadioGroup->SetItemIndex(c.replay);
        form->LengthBar->SetPosition(c.bar);
        form->SongTime->SetCaption("2:59/3:00");
        Calls(3);
        Calls(5);

        EndOfSong(c.from);

        EXPECT_EQ(Calls(3), c.calls);
        EXPECT_EQ(Calls(5), Calls_{});  // the slot that ended is not restarted
        EXPECT_EQ(form->LengthBar->Position(), c.cleared ? 0 : c.bar);
        EXPECT_EQ(form->SongTime->text(), c.cleared ? "0:00/0:00" : "2:59/3:00");
    }
}

TEST_F(EndOfSongTest, OnlyTheEndOfSongIsTakenAndItIsAlwaysSwallowed) {
    const auto offer = [&](UINT message) {
        MSG msg{form->PanelWindow(1), message, 0, 0};
        bool handled = false;
        form->AppMessage(msg, handled);
        return handled;
    };
    EXPECT_FALSE(offer(WM_USER + 1));
    EXPECT_TRUE(offer(kSongEndMessage));  // no current player yet

    Init(1);
    EXPECT_FALSE(offer(WM_USER + 3));
    EXPECT_TRUE(offer(kSongEndMessage));

    // The current slot lost its plug-ins in a failed re-initialisation.
    InPluginName = "missing.dll";
    Init(1);
    InPluginName = "in_mp3.dll";
    ASSERT_FALSE(Channels.Loaded[1]);
    Calls(1);
    EXPECT_TRUE(offer(kSongEndMessage));
    EXPECT_EQ(Calls(1), Calls_{});
}

// Qt's file dialog runs the program's own event loop: a song that ends while
// the user picks another one is still replayed.
TEST_F(EndOfSongTest, ASongThatEndsWhileTheFileDialogIsOpenIsReplayed) {
    Init(3);
    SetScript(3, [](testplugins::Script& s) { s.outputTime = s.length; });
    form->LengthBar->SetPosition(100);
    Calls(3);

    form->OpenDialog1.Prompt = nullptr;  // the real dialog
    bool posted = false, replayedWhileOpen = false;
    QTimer poll;
    QElapsedTimer waited;
    waited.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (!posted) posted = testplugins::PostSongEnd(3);
        const Calls_ log = testplugins::Log(3);
        replayedWhileOpen = std::find(log.begin(), log.end(), "in.Play(/songs/a.mp3)") != log.end();
        if (replayedWhileOpen || waited.elapsed() > 10000) dialog->reject();
    });
    poll.start(10);

    form->InitPlayerN[6]->click();

    EXPECT_TRUE(posted);
    EXPECT_TRUE(replayedWhileOpen);
    EXPECT_FALSE(Channels.Loaded[6]);  // the dialog was cancelled
}
