// The end-of-song message against the test plug-ins, posted from a plug-in's
// thread to the window the slot's plug-in was given and taken by the hook the
// console installed: which ends act, and what the replay setting does with
// the current player's song.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

bool QueueEmpty() {
    MSG msg;
    return !PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool Called(const Calls_& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class EndOfSongTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        form->Timer1->stop();  // the displays hold what each case gives them
    }

    // Posts slot N's end of song from a plug-in thread and runs the console
    // until its hook has taken the message from the queue.
    void EndOfSong(TPlayerNumber N) {
        ASSERT_TRUE(testplugins::PostSongEnd(N));
        ASSERT_TRUE(WaitUntil(QueueEmpty));
        QCoreApplication::processEvents();
    }
};

}  // namespace

// Only the current player's own end, of a song that has really ended, acts;
// then the replay setting decides.
TEST_F(EndOfSongTest, OnlyTheCurrentSongsOwnRealEndActs) {
    Init(3);
    Init(5, "/songs/b.mp3");
    ASSERT_EQ(CurrentPlayer, 3);
    struct Case {
        const char* what;
        int replay;
        TPlayerNumber from;
        bool active;          // slot 3 not stopped by the user
        int isPlaying, isPaused;
        int out, length, bar;
        Calls_ calls;  // of slot 3, the current player
        bool cleared;  // bar 0 and "0:00/0:00"
    };
    const Calls_ judged{"out.IsPlaying", "in.IsPaused"};
    const Calls_ replayed{"out.IsPlaying", "in.IsPaused", "in.Stop", "in.Play(/songs/a.mp3)"};
    const Calls_ stopped{"out.IsPlaying", "in.IsPaused", "in.Stop"};
    const Case cases[] = {
        {"Replay Current", 2, 3, true, 0, 0, 180000, 180000, 100, replayed, false},
        {"Replay All", 1, 3, true, 0, 0, 180000, 180000, 100, replayed, false},
        {"No Replay", 0, 3, true, 0, 0, 180000, 180000, 100, stopped, true},
        // How far the time ran, or what the bar shows, does not matter.
        {"run 1 % past the length", 2, 3, true, 0, 0, 181800, 180000, 100, replayed, false},
        {"the bar a tick behind", 2, 3, true, 0, 0, 180000, 180000, 99, replayed, false},
        {"a song without a length", 2, 3, true, 0, 0, 5000, -1, 0, replayed, false},
        // Another slot's end changes nothing, even where the current song's
        // percentage is the bar's.
        {"another slot's end", 2, 5, true, 1, 0, 90000, 180000, 50, {}, false},
        {"another slot's end under No Replay", 0, 5, true, 1, 0, 90000, 180000, 50, {}, false},
        {"another slot's end, the current one stopped", 2, 5, false, 0, 0, 1000, 180000, 0, {}, false},
        // The current slot's own end of a song that is no longer at its end.
        {"stopped by the user", 2, 3, false, 0, 0, 1000, 180000, 0, {}, false},
        {"stopped by the user, No Replay", 0, 3, false, 0, 0, 180000, 180000, 100, {}, false},
        {"playing again", 2, 3, true, 1, 0, 1000, 180000, 0, {"out.IsPlaying"}, false},
        {"paused", 2, 3, true, 0, 1, 180000, 180000, 100, judged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetScript(3, [&](testplugins::Script& s) {
            s.outputTime = c.out;
            s.length = c.length;
            s.isPlaying = c.isPlaying;
            s.isPaused = c.isPaused;
        });
        SetScript(5, [](testplugins::Script& s) { s.isPlaying = 0; });
        Channels.Players[3].Active = c.active;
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
        // A stopped song stays stopped.
        if (!c.active) EXPECT_FALSE(Channels.Players[3].Active);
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

// An end posted before the user restarted, sought, stopped or replaced the
// song is still in the queue when the user acts: it belongs to a song that is
// no longer there and changes nothing.
TEST_F(EndOfSongTest, AnEndPostedBeforeTheSongChangedIsForgotten) {
    Init(3);
    form->ReplayRadioGroup->SetItemIndex(2);
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"restarted", [&] { form->CurPlay->click(); }},
        {"restarted from its panel", [&] { form->PlayN[3]->click(); }},
        {"sought", [&] { form->LengthBarMouseDown(Qt::LeftButton, 100); }},
        {"dragged", [&] { form->LengthBarMouseMove(Qt::LeftButton, 300); }},
        {"stopped", [&] { form->CurStop->click(); }},
        {"initialised again", [&] { Init(3, "/songs/b.mp3"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form->CurPlay->click();
        ASSERT_TRUE(Channels.Players[3].Active);
        ASSERT_TRUE(WaitUntil(QueueEmpty));
        ASSERT_TRUE(testplugins::PostSongEnd(3));
        c.act();
        Calls(3);
        ASSERT_TRUE(WaitUntil(QueueEmpty));
        QCoreApplication::processEvents();
        EXPECT_EQ(Calls(3), Calls_{});
    }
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
        replayedWhileOpen = Called(testplugins::Log(3), "in.Play(/songs/a.mp3)");
        if (replayedWhileOpen || waited.elapsed() > 10000) dialog->reject();
    });
    poll.start(10);

    form->InitPlayerN[6]->click();

    EXPECT_TRUE(posted);
    EXPECT_TRUE(replayedWhileOpen);
    EXPECT_FALSE(Channels.Loaded[6]);  // the dialog was cancelled
}
