// The console as a user meets it on a real X server: clicks at the controls'
// places and keys typed into the open dialog, sent through the X server by
// xdotool, with the real plug-ins playing into the test's PulseAudio null
// sink, recorded. Nothing the user does is lost, and nothing that happens in
// another slot restarts, brings back or turns up the song on air.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QStatusBar>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <future>
#include <map>

#include "ConsoleTestSupport.h"
#include "SoundRecording.h"

namespace {

using namespace soundtest;

QString Song(const char* name) {
    return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name);
}

class ConsoleOnAirTest : public PlayerFixture {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
        sink = std::make_unique<NullSink>();
        ASSERT_TRUE(sink->Ok()) << "could not make a null sink";
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        form->OpenDialog1.Prompt = nullptr;  // the real dialog unless a test picks
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        RunFor(200);
    }
    void TearDown() override {
        recorder.Stop();
        PlayerFixture::TearDown();
        sink.reset();
    }



    // A click of the left button at a point of a control, through the X server.
    bool ClickAt(QWidget* control, QPoint point) {
        const QPoint at = control->mapToGlobal(point);
        return Xdo("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                   " sleep 0.1 click 1");
    }
    bool Click(QWidget* control) { return ClickAt(control, control->rect().center()); }

    // Where the selector's up or down arrow is.
    QPoint Arrow(QSpinBox* box, bool up) {
        QStyleOptionSpinBox option;
        option.initFrom(box);
        option.subControls = QStyle::SC_All;
        return box->style()
            ->subControlRect(QStyle::CC_SpinBox, &option,
                             up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, box)
            .center();
    }

    // Clicks a slot's Init button and, once the open dialog is on screen,
    // types text into it and presses Return, as a user does. Returns the name
    // the dialog showed when it opened and whether it was selected.
    std::pair<QString, bool> InitThroughDialog(TSpeedButton* init, const QString& text) {
        std::pair<QString, bool> shown;
        bool typed = false;
        std::future<bool> typing;
        QTimer watch;
        QElapsedTimer waited;
        waited.start();
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // Whatever is left open after a long wait (a message box that
            // says the file was not found, say) is closed, so a failure
            // ends the test rather than hanging it.
            if (modal && waited.elapsed() > 15000) {
                modal->close();
                return;
            }
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog || typed || !dialog->isVisible()) return;
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // The name is selected once the dialog is up and its field has
            // the focus: a user starts typing then.
            if (!field || !field->hasFocus()) return;
            typed = true;
            QTest::qWait(100);
            shown = {field->text(), !field->text().isEmpty() && field->selectedText() == field->text()};
            const std::string keys = text.toStdString();
            typing = std::async(std::launch::async, [keys] {
                return std::system(("xdotool type --delay 15 '" + keys + "' && xdotool key Return").c_str()) == 0;
            });
        });
        watch.start(20);
        EXPECT_TRUE(Click(init));
        WaitUntil([&] { return typed && !QApplication::activeModalWidget(); }, 20000);
        watch.stop();
        EXPECT_TRUE(typed) << "the dialog never took the keys";
        if (typing.valid()) EXPECT_TRUE(typing.get());
        return shown;
    }

    void StartRecording(const char* name) {
        ASSERT_TRUE(recorder.Start(sink->Monitor(), (TestTmpDir() / name).string()));
    }
    int OutputTime(TPlayerNumber N) const { return Channels.Players[N].OutModule->GetOutputTime(); }

    std::unique_ptr<NullSink> sink;
    Recorder recorder;
};

}  // namespace

// A refused pick leaves its name in the dialog: it is selected, so the path
// typed next replaces it; Return closes the dialog with nothing of it left
// on screen, and the click on Play made at once plays the song.
TEST_F(ConsoleOnAirTest, APathTypedAndReturnedThenPlayAtOnceIsHeard) {
    InitThroughDialog(form->InitPlayerN[3], Song("text.mp3"));
    ASSERT_FALSE(Channels.Loaded[3]);
    EXPECT_EQ(form->StatusBar1->currentMessage(), "Player 3: cannot play text.mp3: not an MP3 song");

    const auto [shown, selected] = InitThroughDialog(form->InitPlayerN[3], Song("low.mp3"));
    EXPECT_EQ(shown, "text.mp3");
    EXPECT_TRUE(selected);
    ASSERT_TRUE(Channels.Loaded[3]) << form->StatusBar1->currentMessage().toStdString();
    EXPECT_EQ(Channels.Players[3].LengthText, "0:08");
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    StartRecording("play.wav");
    ASSERT_TRUE(Click(form->PlayN[3]));
    RunFor(1500);
    const Recording r = recorder.Stop();
    EXPECT_TRUE(Channels.Players[3].Active);
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.8), 330), 0.3, 0.03);
}

// The dialog is kept, hidden, for the next use: once it has closed, nothing
// of it wakes the console (its name field had the focus and blinked a cursor,
// twice a second, while the console sat idle).
TEST_F(ConsoleOnAirTest, AClosedDialogWakesNothing) {
    InitThroughDialog(form->InitPlayerN[2], Song("low.mp3"));
    ASSERT_TRUE(Channels.Loaded[2]) << form->StatusBar1->currentMessage().toStdString();
    auto* kept = form->findChild<QFileDialog*>();
    ASSERT_NE(kept, nullptr);
    ASSERT_FALSE(kept->isVisible());
    // A timer that fires again runs on; one put off by the closing (a view's
    // layout, say) fires once.
    struct TimerEvents : QObject {
        std::map<QObject*, int> fired;
        bool eventFilter(QObject* part, QEvent* event) override {
            fired[part] += event->type() == QEvent::Timer;
            return false;
        }
    } ticks;
    RunFor(500);  // what the dialog put off as it closed
    QList<QObject*> parts = kept->findChildren<QObject*>();
    parts << kept;
    for (QObject* part : parts) part->installEventFilter(&ticks);
    RunFor(1200);
    for (QObject* part : parts) part->removeEventFilter(&ticks);
    for (const auto& [part, times] : ticks.fired)
        EXPECT_LT(times, 2) << "a timer of the hidden dialog runs on: " << part->metaObject()->className();
}

// Slot 3 is on air; slot 5 plays a two-second song beside it.
TEST_F(ConsoleOnAirTest, NothingElseRestartsBringsBackOrTurnsUpTheSongOnAir) {
    const auto pick = [&](TPlayerNumber n, const char* song) {
        Pick(Song(song));
        form->InitPlayerN[n]->click();
        form->OpenDialog1.Prompt = nullptr;
        ASSERT_TRUE(Channels.Loaded[n]) << form->StatusBar1->currentMessage().toStdString();
    };
    pick(3, "low.mp3");
    pick(5, "two_seconds.mp3");
    ASSERT_EQ(CurrentPlayer, 3);
    form->ReplayRadioGroup->SetItemIndex(2);  // "Replay Current"

    // Silent on air; stepping the selector over an empty slot leaves it so.
    ASSERT_TRUE(Click(form->PlayN[3]));
    form->VolumeBar->SetPosition(0);
    ASSERT_TRUE(ClickAt(form->SelCurPlayer, Arrow(form->SelCurPlayer, true)));
    ASSERT_EQ(CurrentPlayer, 4);
    EXPECT_EQ(form->VolumeBar->Position(), 255);
    RunFor(300);
    StartRecording("selector.wav");
    RunFor(1200);
    Recording r = recorder.Stop();
    EXPECT_LT(Amplitude(Tail(r.left, 0.8), 330), 0.01) << "the selector turned slot 3 up";
    ASSERT_TRUE(ClickAt(form->SelCurPlayer, Arrow(form->SelCurPlayer, false)));
    ASSERT_EQ(CurrentPlayer, 3);
    EXPECT_EQ(form->VolumeBar->Position(), 0);

    // Slot 5's end leaves slot 3 playing on.
    form->VolumeBar->SetPosition(255);
    ASSERT_TRUE(Click(form->PlayN[5]));
    const int before = OutputTime(3);
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(5) > 1900; }, 5000));
    RunFor(800);  // the end message has come and gone
    EXPECT_GT(OutputTime(3), before + 2000) << "slot 3 restarted at slot 5's end";
    EXPECT_FALSE(Channels.Players[5].OutModule->IsPlaying());

    // Stopped by the user, slot 3 stays stopped through slot 5's next end.
    ASSERT_TRUE(Click(form->StopN[3]));
    ASSERT_FALSE(Channels.Players[3].Active);
    ASSERT_TRUE(Click(form->PlayN[5]));
    RunFor(300);
    StartRecording("stopped.wav");
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(5) > 1900; }, 5000));
    RunFor(1200);
    r = recorder.Stop();
    EXPECT_LT(Amplitude(Tail(r.left, 1.0), 330), 0.01) << "slot 3 came back";
    EXPECT_FALSE(Channels.Players[3].Active);
}
