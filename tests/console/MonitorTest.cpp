// The monitor's tick against the test plug-ins: what each running slot's
// displays show for what its plug-ins report.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <set>
#include <functional>
#include <utility>

#include "ConsoleTestSupport.h"

namespace {

class MonitorTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        // Ticks come from the test: the clock, woken by a slot's load or a
        // change of setting, delivers none.
        form->Timer1->blockSignals(true);
        Init(3);
    }

    void Report(TPlayerNumber N, int length, int outputTime) {
        SetScript(N, [&](testplugins::Script& s) {
            s.length = length;
            s.outputTime = outputTime;
        });
    }

    // Writes something no tick would into the current player's displays.
    void Scribble() {
        form->LengthBar->SetPosition(50);
        for (TStaticText* t : {form->SongTime, form->BeforeNext, form->CrossfadeTime})
            t->SetCaption("scribbled");
    }
};

}  // namespace

TEST_F(MonitorTest, TheCurrentSlotShowsItsTimeProgressAndCountdowns) {
    struct Case {
        int length, out, crossfade;
        bool elapsed;
        const char *songTime, *beforeNext, *crossfadeTime;
        int bar;
        const char* panel;  // SongTime3
    };
    const Case cases[] = {
        // A 3:00 song with a five-second crossfade.
        {180000, 170250, 5, true, "2:50/3:00", "-0:04.750", "0:00.000", 94, "2:50/3:00"},
        {180000, 177000, 5, true, "2:57/3:00", "-0:00.000", "0:02.000", 98, "2:57/3:00"},
        {180000, 180000, 5, true, "3:00/3:00", "-0:00.000", "0:05.000", 100, "3:00/3:00"},
        {180000, 170250, 5, false, "-0:09/3:00", "-0:04.750", "0:00.000", 94, "2:50/3:00"},
        {180000, 0, 5, false, "-3:00/3:00", "-2:55.000", "0:00.000", 0, "0:00/3:00"},
        {180000, 1234, 0, true, "0:01/3:00", "-2:58.766", "0:00.000", 0, "0:01/3:00"},
        // Without a crossfade the window is the song's end; past the end the
        // distance grows again and the bar stays full.
        {180000, 180000, 0, true, "3:00/3:00", "-0:00.000", "0:00.000", 100, "3:00/3:00"},
        {180000, 190500, 0, true, "3:10/3:00", "-0:10.500", "0:00.000", 100, "3:10/3:00"},
        {180000, 190500, 30, true, "3:10/3:00", "-0:00.000", "0:19.500", 100, "3:10/3:00"},
        // A song of 3 ms: a percentage far beyond int, held at 100.
        {3, 1000, 0, true, "0:01/0:00", "-0:00.997", "0:00.000", 100, "0:01/0:00"},
        // A length of 0 measures nothing: no progress, no countdowns, but
        // the time runs.
        {0, 1500, 5, true, "0:01/0:00", "0:00.000", "0:00.000", 0, "0:01/0:00"},
        // No length at all: the stopped texts, with the length last known.
        {-1, 5000, 5, true, "0:00/3:00", "0:00.000", "0:00.000", 0, "0:00/3:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " " << c.out << " " << c.crossfade << " "
                                        << (c.elapsed ? "elapsed" : "remaining"));
        Channels.Players[3].LengthText = "3:00";
        Report(3, c.length, c.out);
        form->CrossfadeValue->SetValue(c.crossfade);
        ShowElapsed = c.elapsed;
        Scribble();
        form->SongTimeN[3]->SetCaption("scribbled");

        form->Timer1Timer();

        EXPECT_EQ(form->SongTime->text(), c.songTime);
        EXPECT_EQ(form->BeforeNext->text(), c.beforeNext);
        EXPECT_EQ(form->CrossfadeTime->text(), c.crossfadeTime);
        EXPECT_EQ(form->LengthBar->Position(), c.bar);
        EXPECT_EQ(form->SongTimeN[3]->text(), c.panel);
    }
}

TEST_F(MonitorTest, OtherSlotsShowOnlyTheirOwnTimeAndStoppedSlotsKeepTheirTexts) {
    Init(5);
    Init(7);
    Report(5, 61000, 30500);
    Report(7, 61000, 30500);
    form->StopN[7]->click();  // shows 0:00/3:00
    Report(3, 180000, 90000);
    form->StopN[3]->click();
    Scribble();
    Calls(7);

    form->Timer1Timer();

    EXPECT_EQ(form->SongTimeN[5]->text(), "0:30/1:01");
    EXPECT_EQ(Channels.Players[5].LengthText, "1:01");
    EXPECT_EQ(form->SongTimeN[7]->text(), "0:00/3:00");
    EXPECT_EQ(Channels.Players[7].LengthText, "3:00");
    EXPECT_EQ(form->SongTimeN[3]->text(), "0:00/3:00");
    EXPECT_EQ(form->SongTime->text(), "scribbled");
    EXPECT_EQ(form->LengthBar->Position(), 50);
    EXPECT_EQ(Calls(7), std::vector<std::string>{});  // a stopped slot is not even asked
}

TEST_F(MonitorTest, TheTimerDrivesTheDisplaysAndTheElapsedSwitchTurnsThemToRemaining) {
    Report(3, 180000, 60000);
    form->Timer1->blockSignals(false);
    form->Timer1->start();
    EXPECT_EQ(form->Timer1->timerType(), Qt::PreciseTimer);
    EXPECT_TRUE(WaitUntil([&] { return form->SongTime->text() == "1:00/3:00"; }));

    QSignalSpy click(form->SongTime, &TStaticText::Click);
    form->show();
    QTest::mouseClick(form->SongTime, Qt::LeftButton);
    ASSERT_EQ(click.count(), 1);
    EXPECT_TRUE(WaitUntil([&] { return form->SongTime->text() == "-2:00/3:00"; }));
    QTest::mouseClick(form->SongTime, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return form->SongTime->text() == "1:00/3:00"; }));
}

// The monitor rewrites every display on every tick: a tick in which nothing
// moved must draw nothing, or eight slots would keep the window painting.
TEST_F(MonitorTest, ATickInWhichNothingMovedDrawsNothing) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    Init(5);
    Report(3, 180000, 83000);
    Report(5, 61000, 30500);
    form->CrossfadeValue->SetValue(5);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->Timer1Timer();
    QTest::qWait(100);
    ASSERT_EQ(form->SongTime->text(), "1:23/3:00");
    const std::vector<QWidget*> displays{form->SongTime, form->LengthBar, form->BeforeNext,
                                         form->CrossfadeTime, form->SongTimeN[3], form->SongTimeN[5]};
    for (QWidget* display : displays) display->installEventFilter(&counter);

    for (int i = 0; i < 10; ++i) {
        form->Timer1Timer();
        QTest::qWait(10);
    }
    EXPECT_EQ(counter.paints, 0);

    Report(3, 180000, 84000);  // one second on: the time and countdown move
    form->Timer1Timer();
    EXPECT_TRUE(WaitUntil([&] { return counter.paints > 0; }));
}

// A caption that changes repaints its own label: the panel under it and the
// window are neither painted nor asked to lay out again. Eight slots and the
// countdowns change a caption on every tick.
TEST_F(MonitorTest, AChangedCaptionPaintsOnlyItsOwnLabel) {
    struct EventCounter : QObject {
        int paints = 0, layouts = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            layouts += event->type() == QEvent::LayoutRequest;
            return false;
        }
    };
    Init(5);
    Report(3, 180000, 83000);
    Report(5, 61000, 30500);
    form->CrossfadeValue->SetValue(5);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->Timer1Timer();
    QTest::qWait(100);

    std::vector<QWidget*> around{form.get(), form->ClientArea, form->CurrentPlayerGroupBox,
                                 form->PlayerGroupBoxN[3], form->PlayerGroupBoxN[5]};
    std::vector<EventCounter> counters(around.size());
    for (std::size_t i = 0; i < around.size(); ++i) around[i]->installEventFilter(&counters[i]);
    EventCounter labels;
    for (QWidget* label : {static_cast<QWidget*>(form->SongTime), static_cast<QWidget*>(form->BeforeNext),
                           static_cast<QWidget*>(form->SongTimeN[3]), static_cast<QWidget*>(form->SongTimeN[5])})
        label->installEventFilter(&labels);

    // A second on in both slots: every time display and the countdown change.
    Report(3, 180000, 84000);
    Report(5, 61000, 31500);
    form->Timer1Timer();
    ASSERT_TRUE(WaitUntil([&] { return labels.paints >= 4; }));
    QTest::qWait(50);
    ASSERT_EQ(form->SongTimeN[5]->text(), "0:31/1:01");
    for (std::size_t i = 0; i < around.size(); ++i) {
        SCOPED_TRACE(around[i]->objectName().toStdString());
        EXPECT_EQ(counters[i].paints, 0);
        EXPECT_EQ(counters[i].layouts, 0);
    }
}

namespace {

// The clock itself, ticking on its own.
class ClockTest : public PlayerFixture {
protected:
    void SetUp() override {
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        for (TPlayerNumber n : {2, 1, 3}) Init(n);
        ASSERT_EQ(CurrentPlayer, 2);
        // Opened and never played: the output is closed, its time 0.
        for (TPlayerNumber n : {1, 2, 3}) SetScript(n, [](testplugins::Script& s) { s.outputTime = 0; });
    }

    bool Resting(int timeoutMs = 3000) {
        return WaitUntil([&] { return !form->Timer1->isActive(); }, timeoutMs);
    }
};

}  // namespace

// With songs loaded and nothing playing no tick would change anything: the
// clock stops and no plug-in is asked anything. Play starts it, and it runs
// while the song plays and until its end has been caught.
TEST_F(ClockTest, AnIdleConsoleRestsAndPlayWakesIt) {
    EXPECT_EQ(form->Timer1->interval(), 10);
    ASSERT_TRUE(Resting());
    // The ticks before the rest set what the loaded songs show.
    EXPECT_EQ(form->SongTimeN[1]->text(), "0:00/3:00");
    EXPECT_TRUE(form->CrossfadeN[1]->isEnabled());
    EXPECT_FALSE(form->CrossfadeN[2]->isEnabled());
    for (TPlayerNumber n : {1, 2, 3}) Calls(n);
    QTest::qWait(100);
    for (TPlayerNumber n : {1, 2, 3}) EXPECT_EQ(Calls(n), std::vector<std::string>{}) << n;

    SetScript(1, [](testplugins::Script& s) {
        s.isPlaying = 1;
        s.outputTime = 0;
    });
    form->PlayClick(1);
    EXPECT_TRUE(form->Timer1->isActive());
    SetScript(1, [](testplugins::Script& s) { s.outputTime = 61000; });
    EXPECT_TRUE(WaitUntil([&] { return form->SongTimeN[1]->text() == "1:01/3:00"; }));
    QTest::qWait(50);
    EXPECT_TRUE(form->Timer1->isActive());

    // Run dry mid-song: the decoder catches up, the time goes on.
    SetScript(1, [](testplugins::Script& s) { s.isPlaying = 0; });
    QTest::qWait(50);
    EXPECT_TRUE(form->Timer1->isActive());

    // Played out, with Loop checked: the tick that catches the end plays it
    // again, and the clock runs on for it.
    form->LoopCheckN[1]->setChecked(true);
    SetScript(1, [](testplugins::Script& s) { s.outputTime = 180000; });
    Calls(1);
    ASSERT_TRUE(WaitUntil([&] {
        const auto calls = testplugins::Log(1);
        return std::find(calls.begin(), calls.end(), "in.Play(/songs/a.mp3)") != calls.end();
    }));
    QTest::qWait(50);
    EXPECT_TRUE(form->Timer1->isActive());

    // Played out again, not to be replayed: the clock rests on its last time.
    form->LoopCheckN[1]->setChecked(false);
    ASSERT_TRUE(Resting());
    EXPECT_EQ(form->SongTimeN[1]->text(), "3:00/3:00");
}

// A song that stands still (paused, here) leaves the clock at rest; whatever
// changes what a tick shows wakes it, and the displays follow at once.
TEST_F(ClockTest, WhatChangesTheDisplaysWakesTheClock) {
    form->CrossfadeValue->SetValue(5);
    SetScript(2, [](testplugins::Script& s) {
        s.isPlaying = 1;
        s.outputTime = 60000;
    });
    form->PlayClick(2);
    SetScript(2, [](testplugins::Script& s) { s.isPaused = 1; });
    ASSERT_TRUE(Resting());
    ASSERT_EQ(form->SongTime->text(), "1:00/3:00");

    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool()> shown;
    };
    const Case cases[] = {
        {"the elapsed switch", [&] { form->SongTimeClick(); },
         [&] { return form->SongTime->text() == "-2:00/3:00"; }},
        {"the crossfade time", [&] { form->CrossfadeValue->SetValue(10); },
         [&] { return form->BeforeNext->text() == "-1:50.000"; }},
        {"a seek while paused",
         [&] {
             SetScript(2, [](testplugins::Script& s) { s.outputTime = 90000; });
             form->LengthBarMouseDown(Qt::LeftButton, form->LengthBar->width() / 2);
         },
         [&] { return form->SongTime->text() == "-1:30/3:00"; }},
        {"another current player", [&] { form->SelCurPlayer->SetValue(1); },
         [&] { return form->CrossfadeN[2]->isEnabled() && !form->CrossfadeN[1]->isEnabled(); }},
        {"a new song in a slot",
         [&] {
             Init(5);
             SetScript(5, [](testplugins::Script& s) { s.outputTime = 0; });
         },
         [&] { return form->CrossfadeN[5]->isEnabled(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Resting());
        c.act();
        EXPECT_TRUE(form->Timer1->isActive());
        EXPECT_TRUE(WaitUntil(c.shown, 1000));
    }

    // Unpaused: the time moves, and the clock runs with it.
    form->SelCurPlayer->SetValue(2);
    ASSERT_TRUE(Resting());
    form->CurPauseClick();
    SetScript(2, [](testplugins::Script& s) { s.isPaused = 0; });
    EXPECT_TRUE(form->Timer1->isActive());
    QTest::qWait(50);
    EXPECT_TRUE(form->Timer1->isActive());

    // A crossfade runs the clock until the fade is done.
    SetScript(2, [](testplugins::Script& s) { s.isPaused = 1; });
    ASSERT_TRUE(Resting());
    form->CrossfadeValue->SetValue(1);
    form->CrossfadeClick(3);
    SetScript(3, [](testplugins::Script& s) { s.isPaused = 1; });
    QTest::qWait(300);
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_TRUE(Resting());
}

// The displays are for the eye and the ticks for the sound: a playing song
// has the clock tick at the displays' pace; it ticks every 10 ms only while
// a crossfade steps or a song that plays again nears its end, and even then
// the displays are rewritten no more often than at their pace.
TEST_F(ClockTest, TicksFinelyOnlyWhereTheSoundDependsOnThemAndDisplaysKeepTheirPace) {
    const auto ticking = [&](int ms) {
        return WaitUntil([&] { return form->Timer1->isActive() && form->Timer1->interval() == ms; }, 2000);
    };
    SetScript(1, [](testplugins::Script& s) {
        s.isPlaying = 1;
        s.outputTime = 60000;
    });
    form->PlayClick(1);
    EXPECT_TRUE(ticking(kDisplayTickMs));
    // Looped: fine ticks from shortly before its end, so that the end is
    // caught within one.
    form->LoopCheckN[1]->setChecked(true);
    QTest::qWait(100);
    EXPECT_EQ(form->Timer1->interval(), kDisplayTickMs);
    SetScript(1, [](testplugins::Script& s) { s.outputTime = 179800; });
    EXPECT_TRUE(ticking(kExactTickMs));
    form->LoopCheckN[1]->setChecked(false);
    EXPECT_TRUE(ticking(kDisplayTickMs));

    // A one-second crossfade into slot 3, whose time moves every millisecond:
    // its countdown changes at the displays' pace, not at the ticks'.
    form->CrossfadeValue->SetValue(1);
    SetScript(3, [](testplugins::Script& s) {
        s.isPlaying = 1;
        s.outputTime = 1000;
    });
    // Started between two ticks at the displays' pace: its next step comes
    // within a fine tick, not at the next display tick.
    ASSERT_TRUE(WaitUntil([&] { return form->Timer1->remainingTime() > 5 * kExactTickMs; }, 2000));
    form->CrossfadeClick(3);
    ASSERT_EQ(CurrentPlayer, 3);
    EXPECT_LE(form->Timer1->remainingTime(), kExactTickMs);
    ASSERT_TRUE(ticking(kExactTickMs));
    int time = 1000, changes = 0;
    QString shown = form->BeforeNext->text();
    QTimer move;
    move.setTimerType(Qt::PreciseTimer);
    QObject::connect(&move, &QTimer::timeout, [&] {
        SetScript(3, [&](testplugins::Script& s) { s.outputTime = ++time; });
        if (form->BeforeNext->text() != std::exchange(shown, form->BeforeNext->text())) ++changes;
    });
    QElapsedTimer clock;
    clock.start();
    move.start(1);
    RunFor(600);
    move.stop();
    const auto ms = clock.elapsed();
    EXPECT_EQ(form->Timer1->interval(), kExactTickMs);
    EXPECT_LE(changes, ms / kDisplayTickMs + 2) << ms << " ms";
    EXPECT_GE(changes, 3) << ms << " ms";
    // The fade over, the displays' pace again.
    EXPECT_TRUE(ticking(kDisplayTickMs));
}

namespace {

using TWarning = TStaticText::TWarning;

// The last 10 s of a playing song: the slot's time, and for the current
// player the song time and "Time Before Next Event", in red, blinking
// twice a second; nothing blinks before, nor on a paused or stopped slot,
// nor once the song has started again.
TEST_F(MonitorTest, ThePlayingSongsLastTenSecondsBlinkInRed) {
    Init(5, "/songs/b.mp3");  // slot 3 is the current player
    struct Case {
        const char* what;
        int out;
        int isPlaying, isPaused;
        bool warns;
    };
    const Case cases[] = {
        {"10.5 s before the end", 169500, 1, 0, false},
        {"9.9 s before the end", 170100, 1, 0, true},
        {"at the end, still playing what it holds", 179990, 1, 0, true},
        {"paused", 175000, 0, 1, false},
        {"played to its end", 180000, 0, 0, false},
        {"started again", 100, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (TPlayerNumber n : {TPlayerNumber{3}, TPlayerNumber{5}})
            SetScript(n, [&](testplugins::Script& s) {
                s.length = 180000;
                s.outputTime = c.out;
                s.isPlaying = c.isPlaying;
                s.isPaused = c.isPaused;
            });
        // Six ticks over 600 ms: a blink of 250 ms phases shows both.
        std::set<TWarning> seen3, seen5, seenCurrent, seenBefore;
        for (int i = 0; i < 6; ++i) {
            form->Timer1Timer();
            seen3.insert(form->SongTimeN[3]->Warning());
            seen5.insert(form->SongTimeN[5]->Warning());
            seenCurrent.insert(form->SongTime->Warning());
            seenBefore.insert(form->BeforeNext->Warning());
            QTest::qWait(100);
        }
        const std::set<TWarning> blinking{TWarning::Lit, TWarning::Dark}, none{TWarning::None};
        for (const auto* seen : {&seen3, &seen5, &seenCurrent, &seenBefore})
            EXPECT_EQ(*seen, c.warns ? blinking : none);
        EXPECT_EQ(form->CrossfadeTime->Warning(), TWarning::None);
    }

    // Stopped while it blinks: no longer.
    SetScript(5, [](testplugins::Script& s) { s.outputTime = 175000; s.isPlaying = 1; s.isPaused = 0; });
    form->Timer1Timer();
    ASSERT_NE(form->SongTimeN[5]->Warning(), TWarning::None);
    form->StopN[5]->click();
    EXPECT_EQ(form->SongTimeN[5]->Warning(), TWarning::None);
    form->Timer1Timer();
    EXPECT_EQ(form->SongTimeN[5]->Warning(), TWarning::None);
}

// Lit, the caption is red; dark, it is not drawn at all.
TEST_F(MonitorTest, AWarningIsDrawnRedOrLeftOut) {
    TStaticText* display = form->SongTimeN[3];
    display->SetCaption("8:88/8:88");
    const auto reddest = [&] {
        const QImage image = display->grab().toImage();
        int red = 0, ink = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 150 && c.green() < 80 && c.blue() < 80) ++red;
                if (c.lightness() < 100) ++ink;
            }
        return std::pair{red, ink};
    };
    const auto [red0, ink0] = reddest();
    EXPECT_EQ(red0, 0);
    EXPECT_GT(ink0, 10);
    display->SetWarning(TWarning::Lit);
    EXPECT_GT(reddest().first, 10);
    display->SetWarning(TWarning::Dark);
    EXPECT_EQ(reddest(), (std::pair{0, 0}));
}

}  // namespace
