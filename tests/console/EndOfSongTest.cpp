// The end-of-song message against the test plug-ins, posted from a plug-in's
// thread to the window the slot's plug-in was given and taken by the hook the
// console installed: which ends act, and what the replay setting does with
// the current player's song.
#include <QApplication>
#include <QCheckBox>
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
        // The displays hold what each case gives them: the clock, woken by a
        // replay, delivers no tick.
        form->Timer1->blockSignals(true);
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

// A slot's own end, of a song that has really ended, acts on that slot
// alone: its Loop box or the replay setting restarts it, else it is stopped.
TEST_F(EndOfSongTest, ASlotsOwnRealEndReplaysOrStopsThatSlot) {
    Init(3);
    Init(5, "/songs/b.mp3");
    ASSERT_EQ(CurrentPlayer, 3);
    struct Case {
        const char* what;
        int replay;
        TPlayerNumber from, loop;  // the slot that ends; the one whose Loop box is checked
        bool active;               // the ending slot not stopped by the user
        int isPlaying, isPaused;
        int out, length, bar;
        enum { Nothing, Judged, Replayed, Stopped } then;
    };
    const Case cases[] = {
        {"Replay Current", 2, 3, 0, true, 0, 0, 180000, 180000, 100, Case::Replayed},
        {"Replay All", 1, 3, 0, true, 0, 0, 180000, 180000, 100, Case::Replayed},
        {"No Replay", 0, 3, 0, true, 0, 0, 180000, 180000, 100, Case::Stopped},
        {"No Replay, looped", 0, 3, 3, true, 0, 0, 180000, 180000, 100, Case::Replayed},
        {"another slot, Replay All", 1, 5, 0, true, 0, 0, 180000, 180000, 100, Case::Replayed},
        {"another slot, Replay Current", 2, 5, 0, true, 0, 0, 180000, 180000, 100, Case::Stopped},
        {"another slot, No Replay", 0, 5, 0, true, 0, 0, 180000, 180000, 100, Case::Stopped},
        {"another slot, looped", 0, 5, 5, true, 0, 0, 180000, 180000, 100, Case::Replayed},
        {"another slot looped, not this one", 0, 3, 5, true, 0, 0, 180000, 180000, 100, Case::Stopped},
        // How far the time ran, or what the bar shows, does not matter.
        {"run 1 % past the length", 2, 3, 0, true, 0, 0, 181800, 180000, 100, Case::Replayed},
        {"the bar a tick behind", 2, 3, 0, true, 0, 0, 180000, 180000, 99, Case::Replayed},
        {"a song without a length", 2, 3, 0, true, 0, 0, 5000, -1, 0, Case::Replayed},
        // The end of a song that is no longer at its end.
        {"stopped by the user", 2, 3, 0, false, 0, 0, 1000, 180000, 0, Case::Nothing},
        {"stopped by the user, looped", 2, 5, 5, false, 0, 0, 1000, 180000, 0, Case::Nothing},
        {"playing again", 2, 3, 3, true, 1, 0, 1000, 180000, 0, Case::Nothing},
        {"paused", 2, 3, 3, true, 0, 1, 180000, 180000, 100, Case::Judged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TPlayerNumber other = c.from == 3 ? 5 : 3;
        for (TPlayerNumber n : {TPlayerNumber{3}, TPlayerNumber{5}}) {
            SetScript(n, [&](testplugins::Script& s) {
                s.outputTime = c.out;
                s.length = c.length;
                s.isPlaying = n == c.from ? c.isPlaying : 1;
                s.isPaused = n == c.from ? c.isPaused : 0;
            });
            Channels.Players[n].Active = n == c.from ? c.active : true;
            form->LoopCheckN[n]->setChecked(n == c.loop);
            form->SongTimeN[n]->SetCaption("2:59/3:00");
            Calls(n);
        }
        form->ReplayRadioGroup->SetItemIndex(c.replay);
        form->LengthBar->SetPosition(c.bar);
        form->SongTime->SetCaption("2:59/3:00");

        EndOfSong(c.from);

        const std::string song = c.from == 3 ? "in.Play(/songs/a.mp3)" : "in.Play(/songs/b.mp3)";
        const Calls_ expected[] = {
            {"out.IsPlaying"},
            {"out.IsPlaying", "in.IsPaused"},
            {"out.IsPlaying", "in.IsPaused", "in.Stop", "out.SetVolume(255)", song},
            {"out.IsPlaying", "in.IsPaused", "in.Stop"},
        };
        EXPECT_EQ(Calls(c.from), c.active ? expected[c.then] : Calls_{});
        EXPECT_EQ(Calls(other), Calls_{});  // no other slot is touched
        EXPECT_TRUE(Channels.Players[other].Active);
        // A song that has ended and does not start again is stopped, and its
        // displays say so; one stopped by the user stays stopped.
        const bool stopped = c.then == Case::Stopped;
        EXPECT_EQ(Channels.Players[c.from].Active, c.active && !stopped);
        EXPECT_EQ(form->SongTimeN[c.from]->text(), stopped ? "0:00/3:00" : "2:59/3:00");
        const bool current = stopped && c.from == 3;
        EXPECT_EQ(form->LengthBar->Position(), current ? 0 : c.bar);
        EXPECT_EQ(form->SongTime->text(), current ? "0:00/3:00" : "2:59/3:00");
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
