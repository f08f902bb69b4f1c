// Playing, stopping, pausing, the volume, choosing the current player and
// seeking on the length bar, against the test plug-ins.
#include <QStatusBar>
#include <QTest>
#include <QToolTip>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

class PlayerControlsTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        Init(2);
        Calls(2);
    }
};

}  // namespace

// What each button asks of the plug-ins, by what they report.
TEST_F(PlayerControlsTest, PlayStopAndPauseCallThePlugInsByWhatTheyReport) {
    struct Case {
        const char* what;
        int isPlaying, isPaused;
        bool active;  // before the click
        std::function<void(TMainForm&)> click;
        Calls_ calls;
        bool pausePressed;  // CurPause afterwards, from released
    };
    const Case cases[] = {
        {"Play, stopped", 0, 0, false, [](TMainForm& f) { f.PlayN[2]->click(); },
         {"out.IsPlaying", "in.Play(/songs/a.mp3)"}, false},
        {"Play, playing: from the beginning", 1, 0, true, [](TMainForm& f) { f.PlayN[2]->click(); },
         {"out.IsPlaying", "in.Stop", "in.Play(/songs/a.mp3)"}, false},
        {"CurPlay, paused", 1, 1, true, [](TMainForm& f) { f.CurPlay->click(); },
         {"out.IsPlaying", "in.Stop", "in.Play(/songs/a.mp3)"}, false},
        {"Stop, playing", 1, 0, true, [](TMainForm& f) { f.StopN[2]->click(); },
         {"out.IsPlaying", "in.Stop"}, false},
        {"Stop, already stopped", 1, 0, false, [](TMainForm& f) { f.StopN[2]->click(); }, {}, false},
        {"Stop, active but not playing", 0, 0, true, [](TMainForm& f) { f.CurStop->click(); },
         {"out.IsPlaying"}, false},
        {"Pause, playing", 1, 0, true, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused", "in.Pause"}, true},
        {"Pause, paused", 0, 1, true, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused", "in.IsPaused", "in.UnPause"}, false},
        {"Pause, stopped: the press stands", 0, 0, true, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetScript(2, [&](testplugins::Script& s) {
            s.isPlaying = c.isPlaying;
            s.isPaused = c.isPaused;
        });
        Channels.Players[2].Active = c.active;
        form->CurPause->setChecked(false);
        Calls(2);
        c.click(*form);
        EXPECT_EQ(Calls(2), c.calls);
        EXPECT_EQ(form->CurPause->isChecked(), c.pausePressed);
    }
    // Pressed again while stopped, the button lets up.
    form->CurPause->click();
    EXPECT_FALSE(form->CurPause->isChecked());
}

TEST_F(PlayerControlsTest, StopResetsTheDisplaysOfItsSlot) {
    const auto scribble = [&] {
        form->LengthBar->SetPosition(60);
        for (TStaticText* t : {form->SongTime, form->BeforeNext, form->CrossfadeTime, form->SongTimeN[2]})
            t->SetCaption("9:99");
    };
    scribble();
    form->CurStop->click();
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_EQ(form->SongTime->text(), "0:00/3:00");
    EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
    EXPECT_EQ(form->CrossfadeTime->text(), "0:00.000");
    EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/3:00");
    EXPECT_FALSE(Channels.Players[2].Active);

    // The slot's own Stop leaves SongTime to the monitor.
    scribble();
    form->StopN[2]->click();
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_EQ(form->SongTime->text(), "9:99");
    EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
    EXPECT_EQ(form->CrossfadeTime->text(), "0:00.000");
    EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/3:00");

    // Another slot's Stop touches only its own display.
    Init(4);
    scribble();
    form->StopN[4]->click();
    EXPECT_EQ(form->LengthBar->Position(), 60);
    EXPECT_EQ(form->BeforeNext->text(), "9:99");
    EXPECT_EQ(form->SongTimeN[4]->text(), "0:00/3:00");
}

TEST_F(PlayerControlsTest, ASongThatNoLongerPlaysSaysSoAndIsNotActive) {
    SetScript(2, [](testplugins::Script& s) { s.playResult = -1; });
    form->CurPlay->click();
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 2: cannot play a.mp3");
    EXPECT_FALSE(Channels.Players[2].Active);
    EXPECT_FALSE(PlayPlayer(Channels, 2));
}

TEST_F(PlayerControlsTest, AfterAFailedReinitialisationTheButtonsReachNoPlugIn) {
    InPluginName = "missing.dll";
    Init(2, "/songs/b.mp3");
    InPluginName = "in_mp3.dll";
    ASSERT_FALSE(Channels.Loaded[2]);
    const QString status = form->StatusBar1->currentMessage();
    Calls(2);

    // Still enabled, as they were.
    ASSERT_TRUE(form->CurPause->isEnabled());
    ASSERT_TRUE(form->PlayN[2]->isEnabled());
    form->CurPause->click();
    EXPECT_FALSE(form->CurPause->isChecked());
    form->CurPlay->click();
    form->PlayN[2]->click();
    form->CurStop->click();
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(form->StatusBar1->currentMessage(), status);  // nothing new to say
}

// The volume bar belongs to the current slot; choosing another slot hands it
// over, and an empty slot's 255 goes to the slot that was current.
TEST_F(PlayerControlsTest, VolumeFollowsTheCurrentSlotAsTheSelectionSteps) {
    // Slots 2, 4 and 6 have songs; 3 and 5 have none. Slot 4 plays at 50.
    Init(4);
    Init(6);
    form->SelCurPlayer->SetValue(3);
    form->SelCurPlayer->SetValue(4);
    form->PlayN[4]->click();
    form->VolumeBar->SetPosition(50);
    form->SelCurPlayer->SetValue(5);  // slot 4 now has 255
    form->SelCurPlayer->SetValue(6);
    for (int n : {2, 4, 6}) Calls(n);
    Channels.Players[4].Volume = 50;
    form->VolumeBar->SetPosition(255);

    struct Step {
        int select;
        TPlayerNumber current;
        int bar;
        bool buttons;
        Calls_ slot4;  // what slot 4's output is told
    };
    // From 6 down to 2, one step at a time.
    const Step steps[] = {
        {5, 5, 255, false, {}},
        {4, 4, 50, true, {"out.SetVolume(50)"}},
        {3, 3, 255, false, {"out.SetVolume(255)"}},
        {2, 2, 255, true, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.select);
        form->SelCurPlayer->SetValue(s.select);
        EXPECT_EQ(CurrentPlayer, s.current);
        EXPECT_EQ(form->VolumeBar->Position(), s.bar);
        EXPECT_EQ(form->CurPlay->isEnabled(), s.buttons);
        EXPECT_EQ(form->CurPause->isEnabled(), s.buttons);
        EXPECT_EQ(Calls(4), s.slot4);
    }
    EXPECT_EQ(Channels.Players[4].Volume, 255);
}

TEST_F(PlayerControlsTest, AnEmptySlotClearsTheMainDisplaysAndTheVolumeIsRememberedPerSlot) {
    form->PlayN[2]->click();
    Calls(2);
    form->VolumeBar->SetPosition(100);
    EXPECT_EQ(Calls(2), Calls_{"out.SetVolume(100)"});
    form->LengthBar->SetPosition(40);
    form->SongTime->SetCaption("1:00/3:00");
    form->BeforeNext->SetCaption("-1:55.000");

    form->SelCurPlayer->SetValue(6);  // never initialised
    EXPECT_EQ(Channels.Players[2].Volume, 255);
    EXPECT_EQ(Calls(2), Calls_{"out.SetVolume(255)"});
    EXPECT_EQ(form->SongTime->text(), "0:00/0:00");
    EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_FALSE(form->CurStop->isEnabled());

    form->SelCurPlayer->SetValue(5);
    form->SelCurPlayer->SetValue(4);
    form->SelCurPlayer->SetValue(3);
    form->SelCurPlayer->SetValue(2);
    EXPECT_EQ(form->VolumeBar->Position(), 255);

    // Stopped: the bar is only remembered.
    form->StopN[2]->click();
    Calls(2);
    form->VolumeBar->SetPosition(30);
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(Channels.Players[2].Volume, 30);

    // A slot with nothing remembered leaves the bar where it is.
    Init(7);
    form->SelCurPlayer->SetValue(3);
    form->VolumeBar->SetPosition(90);  // slot 2's
    form->SelCurPlayer->SetValue(7);
    EXPECT_EQ(Channels.Players[7].Volume, 0);
    EXPECT_EQ(form->VolumeBar->Position(), 90);
}

// T(X) over the bar's 433 pixels, and when a move seeks.
TEST_F(PlayerControlsTest, TheLengthBarSeeksToTheTimeUnderThePointer) {
    ASSERT_EQ(form->LengthBar->width(), 433);
    form->PlayN[2]->click();
    struct Case {
        int length;
        const char* event;  // down, drag (move with the left button), hover
        int x;
        const char* hint;
        Calls_ seek;
    };
    const Case cases[] = {
        {240000, "down", 216, "1:59", {"in.SetOutputTime(119722)"}},
        {240000, "down", 0, "0:00", {"in.SetOutputTime(0)"}},
        {240000, "down", 433, "4:00", {"in.SetOutputTime(240000)"}},
        {240000, "drag", 100, "0:55", {"in.SetOutputTime(55427)"}},
        {240000, "drag", 600, "5:32", {"in.SetOutputTime(332563)"}},  // past the bar's end
        {240000, "drag", -5, "0:0-2", {}},
        {240000, "hover", 216, "1:59", {}},
        {300, "drag", 300, "0:00", {"in.SetOutputTime(207)"}},
        {300, "drag", 301, "0:00", {}},  // X is held against the length in ms
        {-1, "down", 432, "0:00", {"in.SetOutputTime(0)"}},
        {-1, "down", 433, "0:00", {"in.SetOutputTime(-1)"}},
        {-100000, "down", 216, "0:0-49", {"in.SetOutputTime(-49884)"}},
        {-1, "drag", 216, "0:00", {}},  // a song without a length is never dragged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " " << c.event << " " << c.x);
        SetScript(2, [&](testplugins::Script& s) { s.length = c.length; });
        Calls(2);
        const std::string event = c.event;
        if (event == "down") form->LengthBarMouseDown(Qt::LeftButton, c.x);
        else form->LengthBarMouseMove(event == "drag" ? Qt::LeftButton : Qt::NoButton, c.x);
        EXPECT_EQ(form->LengthBar->toolTip(), c.hint);
        Calls_ seeks;
        for (const std::string& call : Calls(2))
            if (call.rfind("in.SetOutputTime", 0) == 0) seeks.push_back(call);
        EXPECT_EQ(seeks, c.seek);
        EXPECT_TRUE(form->LengthBar->ShowHint());
    }

    // Nothing is sought while the slot is stopped.
    form->StopN[2]->click();
    form->LengthBar->setToolTip("");
    Calls(2);
    form->LengthBarMouseDown(Qt::LeftButton, 216);
    form->LengthBarMouseMove(Qt::LeftButton, 216);
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(form->LengthBar->toolTip(), "");
}

TEST_F(PlayerControlsTest, ReleasingTheMouseTakesTheHintDownUntilTheNextMove) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->PlayN[2]->click();
    TProgressBar* bar = form->LengthBar;

    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(216, 8));
    EXPECT_EQ(bar->toolTip(), "1:29");  // of 3:00
    EXPECT_TRUE(bar->ShowHint());
    QToolTip::showText(bar->mapToGlobal(QPoint(216, 8)), bar->toolTip(), bar);
    ASSERT_TRUE(QToolTip::isVisible());

    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(216, 8));
    EXPECT_FALSE(bar->ShowHint());
    EXPECT_FALSE(QToolTip::isVisible());

    QTest::mouseMove(bar, QPoint(100, 8));
    EXPECT_TRUE(bar->ShowHint());
    EXPECT_EQ(bar->toolTip(), "0:41");
}
