// Playing, stopping, pausing, the volume, choosing the current player and
// seeking on the length bar, against the test plug-ins.
#include <QStatusBar>
#include <QTest>
#include <QToolTip>

#include "ConsoleTestSupport.h"

namespace {

using Calls_ = std::vector<std::string>;

// The calls that change something in a plug-in: all but the questions.
Calls_ Changes(Calls_ calls) {
    std::erase_if(calls, [](const std::string& call) {
        return call == "in.IsPaused" || call == "out.IsPlaying" || call == "in.GetLength" ||
               call == "out.GetOutputTime";
    });
    return calls;
}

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
        bool pressedBefore;  // CurPause
        std::function<void(TMainForm&)> click;
        Calls_ calls;
        bool pausePressed;  // CurPause afterwards
    };
    const Case cases[] = {
        // Play gives the output the slot's volume first: it keeps its last one.
        {"Play, stopped", 0, 0, false, false, [](TMainForm& f) { f.PlayN[2]->click(); },
         {"out.SetVolume(255)", "out.IsPlaying", "in.Play(/songs/a.mp3)"}, false},
        {"Play, playing: from the beginning", 1, 0, true, false, [](TMainForm& f) { f.PlayN[2]->click(); },
         {"out.SetVolume(255)", "out.IsPlaying", "in.Stop", "in.Play(/songs/a.mp3)"}, false},
        {"CurPlay, paused: the button keeps its state", 1, 1, true, true,
         [](TMainForm& f) { f.CurPlay->click(); },
         {"out.SetVolume(255)", "out.IsPlaying", "in.Stop", "in.Play(/songs/a.mp3)"}, true},
        {"Stop, playing", 1, 0, true, false, [](TMainForm& f) { f.StopN[2]->click(); },
         {"out.IsPlaying", "in.Stop"}, false},
        {"Stop, already stopped", 1, 0, false, false, [](TMainForm& f) { f.StopN[2]->click(); }, {}, false},
        {"Stop, active but not playing", 0, 0, true, false, [](TMainForm& f) { f.CurStop->click(); },
         {"out.IsPlaying"}, false},
        {"Pause, playing", 1, 0, true, false, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused", "in.Pause"}, true},
        {"Pause, paused", 0, 1, true, true, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused", "in.IsPaused", "in.UnPause"}, false},
        {"Pause, stopped: the press stands", 0, 0, true, false, [](TMainForm& f) { f.CurPause->click(); },
         {"out.IsPlaying", "in.IsPaused"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetScript(2, [&](testplugins::Script& s) {
            s.isPlaying = c.isPlaying;
            s.isPaused = c.isPaused;
        });
        Channels.Players[2].Active = c.active;
        form->CurPause->setChecked(c.pressedBefore);
        Calls(2);
        c.click(*form);
        EXPECT_EQ(Calls(2), c.calls);
        EXPECT_EQ(form->CurPause->isChecked(), c.pausePressed);
    }
    // Pressed again while stopped, the button lets up.
    form->CurPause->setChecked(true);
    Channels.Players[2].Active = true;
    SetScript(2, [](testplugins::Script& s) { s.isPlaying = s.isPaused = 0; });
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
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 2: cannot play a.mp3: no such file");
    EXPECT_FALSE(Channels.Players[2].Active);
    EXPECT_FALSE(PlayPlayer(Channels, 2));
}

// A slot whose re-initialisation failed has no song: its buttons and the
// current player's are off, and a Play that still reaches it (from code)
// says why, also after a later success cleared the line.
TEST_F(PlayerControlsTest, AfterAFailedReinitialisationNothingReachesThePlugIns) {
    InPluginName = "missing.dll";
    Init(2, "/songs/b.mp3");
    InPluginName = "in_mp3.dll";
    ASSERT_FALSE(Channels.Loaded[2]);
    Calls(2);
    for (TSpeedButton* b : {form->CurPlay, form->CurStop, form->CurPause, form->PlayN[2], form->StopN[2]})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

    Init(4);
    ASSERT_EQ(form->StatusBar1->currentMessage(), "");
    form->PlayClick(2);
    form->CurPauseClick();
    EXPECT_FALSE(form->CurPause->isChecked());
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_TRUE(form->StatusBar1->currentMessage().startsWith("Player 2: no song to play: cannot load missing.dll: "))
        << form->StatusBar1->currentMessage().toStdString();
}

// The volume bar shows the current slot's volume; choosing another slot
// changes no slot's volume, whichever slots lie on the way.
TEST_F(PlayerControlsTest, ChoosingTheCurrentSlotChangesNoVolume) {
    // Slots 2, 4 and 6 have songs; 3 and 5 have none. Slot 2 plays at 120,
    // slot 4 at 50; slot 6 was opened at 120.
    form->PlayN[2]->click();
    form->VolumeBar->SetPosition(120);
    Init(4);
    Init(6);
    form->SelCurPlayer->SetValue(3);
    form->SelCurPlayer->SetValue(4);
    form->PlayN[4]->click();
    form->VolumeBar->SetPosition(50);
    form->SelCurPlayer->SetValue(5);
    form->SelCurPlayer->SetValue(6);
    for (int n : {2, 4, 6}) Calls(n);

    struct Step {
        int select;
        int bar;
        bool buttons;
    };
    // From 6 down to 2, one step at a time, and back up.
    const Step steps[] = {{5, 255, false}, {4, 50, true}, {3, 255, false}, {2, 120, true},
                          {3, 255, false}, {4, 50, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.select);
        form->SelCurPlayer->SetValue(s.select);
        EXPECT_EQ(CurrentPlayer, s.select);
        EXPECT_EQ(form->VolumeBar->Position(), s.bar);
        EXPECT_EQ(form->CurPlay->isEnabled(), s.buttons);
        EXPECT_EQ(form->CurPause->isEnabled(), s.buttons);
        for (int n : {2, 4, 6}) EXPECT_EQ(Changes(Calls(n)), Calls_{}) << "slot " << n;
    }
    EXPECT_EQ(Channels.Players[2].Volume, 120);
    EXPECT_EQ(Channels.Players[4].Volume, 50);
    EXPECT_EQ(Channels.Players[6].Volume, 120);
}

TEST_F(PlayerControlsTest, AnEmptySlotClearsTheMainDisplaysAndTheVolumeIsRememberedPerSlot) {
    form->PlayN[2]->click();
    Calls(2);
    form->VolumeBar->SetPosition(0);  // silent, on air
    EXPECT_EQ(Calls(2), Calls_{"out.SetVolume(0)"});
    form->LengthBar->SetPosition(40);
    form->SongTime->SetCaption("1:00/3:00");
    form->BeforeNext->SetCaption("-1:55.000");

    form->SelCurPlayer->SetValue(3);  // never initialised
    EXPECT_EQ(Channels.Players[2].Volume, 0);
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(form->VolumeBar->Position(), 255);
    EXPECT_EQ(form->SongTime->text(), "0:00/0:00");
    EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_FALSE(form->CurStop->isEnabled());

    form->SelCurPlayer->SetValue(2);
    EXPECT_EQ(form->VolumeBar->Position(), 0);
    EXPECT_EQ(Changes(Calls(2)), Calls_{});

    // Stopped: the bar is only remembered.
    form->StopN[2]->click();
    Calls(2);
    form->VolumeBar->SetPosition(30);
    EXPECT_EQ(Calls(2), Calls_{});
    EXPECT_EQ(Channels.Players[2].Volume, 30);

    // A slot remembers the volume it was opened at.
    Init(7);
    form->SelCurPlayer->SetValue(7);
    EXPECT_EQ(Channels.Players[7].Volume, 30);
    EXPECT_EQ(form->VolumeBar->Position(), 30);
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
        // Held to the bar: past either end the pointer stays at it.
        {240000, "drag", 600, "4:00", {"in.SetOutputTime(240000)"}},
        {240000, "drag", -5, "0:00", {"in.SetOutputTime(0)"}},
        {240000, "down", -40, "0:00", {"in.SetOutputTime(0)"}},
        {240000, "hover", 216, "1:59", {}},
        {240000, "hover", 900, "4:00", {}},
        {300, "drag", 300, "0:00", {"in.SetOutputTime(207)"}},
        {300, "drag", 301, "0:00", {"in.SetOutputTime(208)"}},
        // Without a positive length there is nothing to seek in.
        {-1, "down", 432, "0:00", {}},
        {-1, "down", 433, "0:00", {}},
        {-100000, "down", 216, "0:00", {}},
        {-100000, "hover", 216, "0:00", {}},
        {-1, "drag", 216, "0:00", {}},
        {0, "down", 216, "0:00", {}},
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
