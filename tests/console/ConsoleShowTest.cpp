// Running a show on a real X server with the real plug-ins, heard through
// the test's PulseAudio null sink: Loop boxes and Replay All, the keys, the
// Crossfade buttons, and the volume, panel and stop a user counts on.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QScreen>
#include <QCheckBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <numbers>

#include "ConsoleTestSupport.h"
#include "SoundRecording.h"

namespace {

using namespace soundtest;

QString Song(const char* name) {
    return QString::fromUtf8(ORVALO_CONSOLE_SONG_DIR "/") + QString::fromUtf8(name);
}

// The silent stretches inside x (between its first and last sound), in ms:
// runs of samples below a hundredth of full scale longer than 1 ms. A tone of
// 0.3 crosses zero in well under a sample at that level.
std::vector<double> SilencesMs(const std::vector<double>& x) {
    const double quiet = 0.01;
    std::vector<double> gaps;
    std::size_t first = 0, last = x.size();
    while (first < x.size() && std::abs(x[first]) < quiet) ++first;
    while (last > first && std::abs(x[last - 1]) < quiet) --last;
    std::size_t run = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (std::abs(x[i]) < quiet) {
            ++run;
            continue;
        }
        if (run * 1000.0 / kRecordRate > 1.0) gaps.push_back(run * 1000.0 / kRecordRate);
        run = 0;
    }
    return gaps;
}

// The part of x from `from` to `to` seconds.
std::vector<double> Window(const std::vector<double>& x, double from, double to) {
    const auto a = std::min(x.size(), static_cast<std::size_t>(std::max(from, 0.0) * kRecordRate));
    const auto b = std::min(x.size(), static_cast<std::size_t>(std::max(to, 0.0) * kRecordRate));
    return {x.begin() + static_cast<std::ptrdiff_t>(a), x.begin() + static_cast<std::ptrdiff_t>(std::max(a, b))};
}

// The amplitude of the sine at hz in x through a Hann window: a strong tone
// near by leaks nothing into a weak one.
double HannAmplitude(const std::vector<double>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRecordRate;
    double re = 0, im = 0, weights = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (x.size() - 1));
        re += hann * x[i] * std::cos(w * i);
        im -= hann * x[i] * std::sin(w * i);
        weights += hann;
    }
    return weights > 0 ? 2 * std::hypot(re, im) / weights : 0;
}

// The steepest step between samples in x.
double SteepestStep(const std::vector<double>& x) {
    double jump = 0;
    for (std::size_t i = 1; i < x.size(); ++i) jump = std::max(jump, std::abs(x[i] - x[i - 1]));
    return jump;
}

// The first moment (s), from `from` on, at which the tone at hz reaches level
// in a 20 ms window.
double OnsetOf(const std::vector<double>& x, double hz, double level, double from) {
    const std::size_t step = kRecordRate / 200, width = kRecordRate / 50;
    for (auto at = static_cast<std::size_t>(std::max(from, 0.0) * kRecordRate); at + width <= x.size(); at += step)
        if (HannAmplitude({x.begin() + static_cast<std::ptrdiff_t>(at),
                           x.begin() + static_cast<std::ptrdiff_t>(at + width)},
                          hz) >= level)
            return static_cast<double>(at + width / 2) / kRecordRate;
    return -1;
}

// A second null sink, "Headphones", loaded by hand so that the fixture's
// sink stays the default for this process; removed with the object.
class Headphones {
public:
    Headphones() { Load(); }
    ~Headphones() { Unload(); }
    Headphones(const Headphones&) = delete;
    Headphones& operator=(const Headphones&) = delete;
    bool Load() {
        module_ = Shell("pactl load-module module-null-sink sink_name=" + Name() +
                        " rate=48000 norewinds=1 sink_properties=device.description=Headphones");
        return !module_.empty();
    }
    void Unload() {
        if (!module_.empty()) Shell("pactl unload-module " + std::exchange(module_, {}));
    }
    bool Ok() const { return !module_.empty(); }
    std::string Name() const { return "orvalo_headphones_" + std::to_string(getpid()); }

private:
    std::string module_;
};

// The keys that choose the last output of the settings dialog (the sink
// loaded last), once it is shown, after `holdSeconds` with it open.
std::string KeysForTheLastOutput(double holdSeconds) {
    std::string keys = "w=$(xdotool search --sync --onlyvisible --name '^Output Settings$' | head -1) && "
                       "xdotool windowfocus $w && sleep " + std::to_string(holdSeconds) + " && xdotool key --delay 40";
    const int sinks = std::stoi("0" + Shell("pactl list short sinks | wc -l"));
    for (int i = 0; i < sinks; ++i) keys += " Down";
    return keys + " Return";
}

class ConsoleShowTest : public PlayerFixture {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
        sink = std::make_unique<NullSink>();
        ASSERT_TRUE(sink->Ok()) << "could not make a null sink";
        PlayerFixture::SetUp();
        if (HasFatalFailure()) return;
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        RunFor(200);
    }
    void TearDown() override {
        recorder.Stop();
        PlayerFixture::TearDown();
        sink.reset();
    }


    bool Click(QWidget* control) {
        const QPoint at = control->mapToGlobal(control->rect().center());
        return Xdo("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                   " sleep 0.1 click 1");
    }

    // Gives slot N a song, as the Init button with the dialog does.
    void Load(TPlayerNumber N, const char* song) {
        Pick(Song(song));
        form->InitPlayerN[N]->click();
        ASSERT_TRUE(Channels.Loaded[N]) << form->StatusBar1->currentMessage().toStdString();
    }

    void StartRecording(const char* name) {
        ASSERT_TRUE(recorder.Start(sink->Monitor(), (TestTmpDir() / name).string()));
    }
    // Where the recording is now, in seconds from its start (what the
    // monitor has delivered so far).
    double RecordedSeconds(const char* name) const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(TestTmpDir() / name, ec);
        return ec ? 0 : (static_cast<double>(size) - 44) / 4 / kRecordRate;
    }
    int OutputTime(TPlayerNumber N) const { return Channels.Players[N].OutModule->GetOutputTime(); }

    std::unique_ptr<NullSink> sink;
    Recorder recorder;
};

}  // namespace

// A one-second song in a slot that is not the current player, with its Loop
// box checked, under "No Replay": its tone fits the second exactly, and the
// passes follow each other with no gap and no step between samples beyond
// the tone's own. Its time runs from 0 again in each pass. Unchecked, the
// pass heard is the last: the song stops at its end.
TEST_F(ConsoleShowTest, ALoopedSlotPlaysOnWithoutASeamAndStopsAtItsEndWhenUnchecked) {
    Load(1, "low.mp3");
    Load(2, "loop_441.mp3");
    ASSERT_EQ(CurrentPlayer, 1);
    form->ReplayRadioGroup->SetItemIndex(0);
    ASSERT_TRUE(Click(form->LoopCheckN[2]));
    ASSERT_TRUE(form->LoopCheckN[2]->isChecked());

    StartRecording("loop.wav");
    RunFor(200);
    form->PlayN[2]->click();
    RunFor(3600);  // three joins
    EXPECT_LT(form->Slots[2].SongTime(), 1000) << "the time ran past the song's length";
    EXPECT_TRUE(Channels.Players[2].Active);
    ASSERT_TRUE(Click(form->LoopCheckN[2]));
    ASSERT_FALSE(form->LoopCheckN[2]->isChecked());
    ASSERT_TRUE(WaitUntil([&] { return !Channels.Players[2].Active; }, 3000)) << "not stopped";
    EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/0:01");
    RunFor(500);
    const Recording r = recorder.Stop();

    // From the first sound to the last: whole passes, each join seamless.
    const double quiet = 0.01;
    std::size_t first = 0, last = r.left.size();
    while (first < last && std::abs(r.left[first]) < quiet) ++first;
    while (last > first && std::abs(r.left[last - 1]) < quiet) --last;
    const double heard = static_cast<double>(last - first) / kRecordRate;
    std::printf("  heard %.3f s\n", heard);
    EXPECT_GE(heard, 3.9) << "fewer than four passes";
    EXPECT_NEAR(heard, std::round(heard), 0.02) << "the last pass was cut short or followed by more";
    const std::vector<double> sound(r.left.begin() + static_cast<std::ptrdiff_t>(first),
                                    r.left.begin() + static_cast<std::ptrdiff_t>(last));
    EXPECT_TRUE(SilencesMs(sound).empty()) << "a gap at a join";
    // The tone's own steepest step, as decoded: in the middle of the passes.
    double toneStep = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const double middle = static_cast<double>(first) / kRecordRate + pass + 0.5;
        toneStep = std::max(toneStep, SteepestStep(Window(r.left, middle - 0.2, middle + 0.2)));
    }
    for (int join = 1; join <= 3; ++join) {
        const double at = static_cast<double>(first) / kRecordRate + join;
        const double step = SteepestStep(Window(r.left, at - 0.05, at + 0.05));
        std::printf("  join %d: steepest step %.4f (the tone's own %.4f)\n", join, step, toneStep);
        // (The encoding's own error near the song's ends makes its steepest
        // step there up to 5 % steeper; a restart's is five times the tone's.)
        EXPECT_LE(step, toneStep * 1.1) << "a jump at join " << join;
        EXPECT_NEAR(Amplitude(Window(r.left, at - 0.02, at + 0.02), 441), 0.3, 0.03) << "join " << join;
    }
}

// Each slot's own end, by the replay setting: "Replay All" replays both
// slots, "Replay Current" only the current player's (slot 1), "No Replay"
// neither, and a song that is not replayed is stopped, its displays with it.
TEST_F(ConsoleShowTest, TheReplaySettingDecidesForEverySlotAtItsOwnEnd) {
    Load(1, "two_seconds.mp3");  // 600 Hz, the current player
    Load(2, "short.mp3");        // 440 Hz, 1.5 s
    ASSERT_EQ(CurrentPlayer, 1);
    struct Case {
        const char* what;
        int replay;
        bool again1, again2;
    };
    const Case cases[] = {
        {"Replay All", 1, true, true},
        {"Replay Current", 2, true, false},
        {"No Replay", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form->ReplayRadioGroup->SetItemIndex(c.replay);
        form->PlayN[1]->click();
        form->PlayN[2]->click();
        // Both ends have come and gone: slot 1's at 2 s, slot 2's at 1.5 s.
        RunFor(2250);
        StartRecording("replay.wav");
        RunFor(250);
        const Recording r = recorder.Stop();
        const auto heard = Tail(r.left, 0.2);
        EXPECT_EQ(Channels.Players[1].Active, c.again1);
        EXPECT_EQ(Channels.Players[2].Active, c.again2);
        EXPECT_NEAR(Amplitude(heard, 600), c.again1 ? 0.3 : 0.0, 0.03);
        EXPECT_NEAR(Amplitude(heard, 440), c.again2 ? 0.5 : 0.0, 0.05);
        if (!c.again1) {
            EXPECT_EQ(form->SongTime->text(), "0:00/0:02");
            EXPECT_EQ(form->SongTimeN[1]->text(), "0:00/0:02");
            EXPECT_EQ(form->LengthBar->Position(), 0);
        }
        if (!c.again2) EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/0:01");
        form->StopN[1]->click();
        form->StopN[2]->click();
        RunFor(300);
    }
}

// The keys act whichever control has the focus: here the selector, which
// keeps its Up key. Shift+3 is '#' on this keyboard: the key's place counts.
TEST_F(ConsoleShowTest, KeysPlayStopAndPauseWhateverHasTheFocus) {
    Load(1, "high.mp3");
    Load(3, "low.mp3");
    ASSERT_EQ(CurrentPlayer, 1);
    form->activateWindow();
    form->SelCurPlayer->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == form->SelCurPlayer; }));

    ASSERT_TRUE(Xdo("key 3"));
    ASSERT_TRUE(WaitUntil([&] { return Channels.Players[3].Active && OutputTime(3) > 300; }));
    StartRecording("keys.wav");
    RunFor(500);
    Recording r = recorder.Stop();
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.3), 330), 0.3, 0.03);

    ASSERT_TRUE(Xdo("key shift+3"));
    ASSERT_TRUE(WaitUntil([&] { return !Channels.Players[3].Active; }));
    EXPECT_EQ(Channels.Players[3].OutModule->IsPlaying(), 0);

    // No key acts on a slot without a song; the selector still has the focus.
    ASSERT_TRUE(Xdo("key 5 shift+5"));
    RunFor(200);
    EXPECT_FALSE(Channels.Loaded[5]);
    EXPECT_EQ(QApplication::focusWidget(), form->SelCurPlayer);

    // Space pauses and resumes the current player; Escape stops it.
    ASSERT_TRUE(Xdo("key 1"));
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 300; }));
    ASSERT_TRUE(Xdo("key space"));
    ASSERT_TRUE(WaitUntil([&] { return Channels.Players[1].InModule->IsPaused() == 1; }));
    EXPECT_TRUE(form->CurPause->isChecked());
    RunFor(300);
    const int pausedAt = OutputTime(1);
    RunFor(500);
    EXPECT_NEAR(OutputTime(1), pausedAt, 30) << "time went on while paused";
    ASSERT_TRUE(Xdo("key space"));
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > pausedAt + 300; }));
    EXPECT_FALSE(form->CurPause->isChecked());
    ASSERT_TRUE(Xdo("key Escape"));
    ASSERT_TRUE(WaitUntil([&] { return !Channels.Players[1].Active; }));

    // F2 initialises slot 2 through the open dialog (answered here).
    Pick(Song("two_seconds.mp3"));
    ASSERT_TRUE(Xdo("key F2"));
    ASSERT_TRUE(WaitUntil([&] { return Channels.Loaded[2]; }));

    // The selector's own Up key steps it.
    form->activateWindow();
    form->SelCurPlayer->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == form->SelCurPlayer; }));
    ASSERT_TRUE(Xdo("key Up"));
    EXPECT_TRUE(WaitUntil([&] { return CurrentPlayer == 2; }));
}

// Slot 1 plays 440 Hz at 255 and is current; slot 2 holds 660 Hz; two
// seconds. Crossfade2 pressed: 660 Hz rises at once, both are heard at the
// middle, then only 660 Hz at its full level; slot 1 stopped; slot 2 is the
// current player. No step in the sound larger than the tones' own.
TEST_F(ConsoleShowTest, CrossfadeFromTheCurrentPlayerIntoAnotherSlot) {
    Load(1, "tone440.mp3");
    Load(2, "tone660.mp3");
    ASSERT_EQ(CurrentPlayer, 1);
    EXPECT_FALSE(form->CrossfadeN[1]->isEnabled());  // the current player
    EXPECT_TRUE(WaitUntil([&] { return form->CrossfadeN[2]->isEnabled(); }));
    EXPECT_FALSE(form->CrossfadeN[3]->isEnabled());  // no song
    form->CrossfadeValue->SetValue(2);
    form->PlayN[1]->click();
    RunFor(800);

    StartRecording("fade.wav");
    RunFor(300);
    double pressedAt = -1;
    QObject::connect(form->CrossfadeN[2], &QPushButton::clicked,
                     [&] { pressedAt = RecordedSeconds("fade.wav"); });
    ASSERT_TRUE(Click(form->CrossfadeN[2]));
    ASSERT_GE(pressedAt, 0);
    // The new current player, at once.
    EXPECT_EQ(CurrentPlayer, 2);
    EXPECT_EQ(form->SelCurPlayer->Value(), 2);
    EXPECT_EQ(form->VolumeBar->Position(), 255);
    RunFor(2800);
    const Recording r = recorder.Stop();

    // From a while before the press: a recording's first milliseconds may
    // hold the recorder's own start (PipeWire resamples the monitor, from
    // nothing), whose step sounds at every frequency.
    const double onset = OnsetOf(r.left, 660, 0.005, pressedAt - 0.2);
    std::printf("  660 Hz heard %.0f ms after the press\n", (onset - pressedAt) * 1000);
    EXPECT_GE(onset, pressedAt - 0.01);
    EXPECT_LE(onset, pressedAt + 0.1);
    const auto at = [&](double s, double hz) {
        return Amplitude(Window(r.left, pressedAt + s - 0.05, pressedAt + s + 0.05), hz);
    };
    EXPECT_LT(at(0.3, 660), at(0.6, 660)) << "not rising";
    EXPECT_GT(at(0.3, 440), at(0.6, 440)) << "not falling";
    for (double hz : {440.0, 660.0}) EXPECT_NEAR(at(1.0, hz), 0.3 * std::sqrt(0.5), 0.05) << hz;
    const auto after = Window(r.left, pressedAt + 2.2, pressedAt + 2.6);
    EXPECT_NEAR(Amplitude(after, 660), 0.3, 0.03);
    EXPECT_LT(Amplitude(after, 440), 0.005);

    // No click: no step between samples beyond the two tones' own steepest.
    const double steepest = 0.3 * 2 * std::numbers::pi * (440.0 + 660.0) / kRecordRate;
    const auto fade = Window(r.left, pressedAt - 0.2, pressedAt + 2.6);
    double jump = 0;
    for (std::size_t i = 1; i < fade.size(); ++i) jump = std::max(jump, std::abs(fade[i] - fade[i - 1]));
    EXPECT_LE(jump, steepest);

    EXPECT_FALSE(Channels.Players[1].Active);
    EXPECT_EQ(form->SongTimeN[1]->text(), "0:00/0:08");
    EXPECT_TRUE(Channels.Players[2].Active);
    EXPECT_TRUE(form->CrossfadeN[1]->isEnabled());
    EXPECT_FALSE(form->CrossfadeN[2]->isEnabled());
    // The countdowns count slot 2's song.
    EXPECT_TRUE(form->BeforeNext->text().startsWith("-0:0")) << form->BeforeNext->text().toStdString();
}

// What the volume bar shows for a stopped slot is what its Play sounds at,
// from its first sample: the output would keep the 255 of its last song.
TEST_F(ConsoleShowTest, AVolumeSetOnAStoppedSlotIsWhatItsPlaySoundsAt) {
    Load(1, "low.mp3");
    form->PlayN[1]->click();
    RunFor(500);
    form->StopN[1]->click();
    form->VolumeBar->SetPosition(0);
    RunFor(300);
    StartRecording("silent.wav");
    form->PlayN[1]->click();
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 800; }));
    Recording r = recorder.Stop();
    EXPECT_LT(Peak(r.left), 0.001) << "Play sounded before the volume 0 it shows";

    form->StopN[1]->click();
    form->VolumeBar->SetPosition(128);
    RunFor(300);
    StartRecording("half.wav");
    form->PlayN[1]->click();
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 800; }));
    r = recorder.Stop();
    EXPECT_LT(Peak(r.left), 0.3 * 128 / 255 + 0.01);
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.4), 330), 0.3 * 128 / 255, 0.02);
}

// Choosing a stopped slot with a song shows that slot on the panel at once:
// its time, an empty bar, reset countdowns and Pause up, whatever the slot
// on air showed.
TEST_F(ConsoleShowTest, ChoosingAStoppedSlotShowsThatSlotAtOnce) {
    Load(1, "low.mp3");
    Load(2, "two_seconds.mp3");
    form->PlayN[2]->click();
    RunFor(300);
    form->StopN[2]->click();
    form->CrossfadeValue->SetValue(2);
    form->PlayN[1]->click();
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 1500; }));
    form->CurPause->click();
    ASSERT_TRUE(form->CurPause->isChecked());
    RunFor(100);
    ASSERT_NE(form->LengthBar->Position(), 0);
    ASSERT_NE(form->BeforeNext->text(), "0:00.000");

    form->SelCurPlayer->SetValue(2);
    EXPECT_EQ(form->SongTime->text(), "0:00/0:02");
    EXPECT_EQ(form->LengthBar->Position(), 0);
    EXPECT_EQ(form->BeforeNext->text(), "0:00.000");
    EXPECT_EQ(form->CrossfadeTime->text(), "0:00.000");
    EXPECT_FALSE(form->CurPause->isChecked());

    // Back to the paused slot: its Pause shows pressed, its time where it
    // stands.
    form->SelCurPlayer->SetValue(1);
    EXPECT_TRUE(form->CurPause->isChecked());
    EXPECT_EQ(form->SongTime->text(), QString::fromStdString(FormatSongTime(OutputTime(1))) + "/0:08");
    EXPECT_NE(form->LengthBar->Position(), 0);
}

// Shift+Escape fades the current player out over the crossfade time: heard
// falling on the equal-power curve, without a click, then silent and stopped.
TEST_F(ConsoleShowTest, ShiftEscapeFadesTheCurrentPlayerOutAndStopsIt) {
    Load(1, "tone440.mp3");
    form->CrossfadeValue->SetValue(2);
    form->PlayN[1]->click();
    RunFor(500);
    StartRecording("fadeout.wav");
    RunFor(300);
    double pressedAt = -1;
    QObject::connect(form->FadeOut1, &QAction::triggered, [&] { pressedAt = RecordedSeconds("fadeout.wav"); });
    ASSERT_TRUE(Xdo("key shift+Escape"));
    ASSERT_GE(pressedAt, 0);
    RunFor(2600);
    const Recording r = recorder.Stop();

    const auto at = [&](double s) { return Amplitude(Window(r.left, pressedAt + s - 0.05, pressedAt + s + 0.05), 440); };
    std::printf("  440 Hz at 0.2/1.0/1.8 s after the key: %.3f %.3f %.3f\n", at(0.2), at(1.0), at(1.8));
    EXPECT_NEAR(at(-0.1), 0.3, 0.03);
    EXPECT_GT(at(0.5), at(1.0)) << "not falling";
    EXPECT_NEAR(at(1.0), 0.3 * std::sqrt(0.5), 0.05);  // half the power half way
    EXPECT_GT(at(1.0), at(1.5)) << "not falling";
    EXPECT_LT(Amplitude(Window(r.left, pressedAt + 2.1, pressedAt + 2.5), 440), 0.003);
    EXPECT_LE(SteepestStep(Window(r.left, pressedAt - 0.2, pressedAt + 2.5)), 0.3 * 2 * std::numbers::pi * 440 / kRecordRate * 1.05);
    EXPECT_FALSE(Channels.Players[1].Active);
    EXPECT_EQ(form->SongTimeN[1]->text(), "0:00/0:08");
    // Its volume is its own again for the next Play.
    EXPECT_EQ(Channels.Players[1].Volume, 255);
}

// F12 with three slots playing, one looped, under Replay All: all silent
// within 0.6 s, all stopped, and none starts again.
TEST_F(ConsoleShowTest, F12FadesEveryPlayingSlotOutAndNothingStartsAgain) {
    Load(1, "low.mp3");
    Load(2, "high.mp3");
    Load(3, "two_seconds.mp3");  // its own end comes 1.2 s after the key
    form->ReplayRadioGroup->SetItemIndex(1);
    form->LoopCheckN[3]->setChecked(true);
    for (TPlayerNumber n = 1; n <= 3; ++n) form->PlayN[n]->click();
    RunFor(500);
    StartRecording("panic.wav");
    RunFor(300);
    double pressedAt = -1;
    QObject::connect(form->Panic1, &QAction::triggered, [&] { pressedAt = RecordedSeconds("panic.wav"); });
    ASSERT_TRUE(Xdo("key F12"));
    ASSERT_GE(pressedAt, 0);
    RunFor(1500);
    for (TPlayerNumber n = 1; n <= 3; ++n) EXPECT_FALSE(Channels.Players[n].Active) << int(n);
    // Past slot 3's own end nothing restarts: no replay, no loop.
    RunFor(200);
    const Recording r = recorder.Stop();

    for (double hz : {330.0, 470.0, 600.0}) {
        SCOPED_TRACE(hz);
        EXPECT_NEAR(Amplitude(Window(r.left, pressedAt - 0.15, pressedAt - 0.05), hz), 0.3, 0.04);
        EXPECT_GT(Amplitude(Window(r.left, pressedAt + 0.15, pressedAt + 0.25), hz), 0.02) << "cut, not faded";
    }
    const auto after = Window(r.left, pressedAt + 0.6, pressedAt + 1.9);
    double loudest = 0;
    for (double sample : after) loudest = std::max(loudest, std::abs(sample));
    std::printf("  loudest sample from 0.6 s after F12: %.4f\n", loudest);
    EXPECT_LT(loudest, 0.003);
    EXPECT_LE(SteepestStep(Window(r.left, pressedAt - 0.2, pressedAt + 0.8)),
              0.3 * 2 * std::numbers::pi * (330.0 + 470.0 + 600.0) / kRecordRate);
    for (TPlayerNumber n = 1; n <= 3; ++n) EXPECT_FALSE(Channels.Players[n].Active) << int(n);
}

namespace {

// How many clearly red pixels the X server shows of control.
int RedPixelsOnScreen(QWidget* control) {
    const QPoint at = control->mapToGlobal(QPoint(0, 0));
    const QImage image =
        control->screen()->grabWindow(0, at.x(), at.y(), control->width(), control->height()).toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
        }
    return red;
}

}  // namespace

// The warning as the X server shows it: the slot's time, the song time and
// the countdown are red and blink in the last 10 s of a 12-s song, and not
// before.
TEST_F(ConsoleShowTest, TheLastTenSecondsOfASongAreSeenBlinkingRed) {
    Load(1, "twelve_seconds.mp3");
    form->PlayN[1]->click();
    const auto look = [&](int forMs) {
        // The largest and the smallest red seen on each display over forMs.
        std::vector<std::pair<int, int>> seen(3, {0, INT_MAX});
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < forMs) {
            RunFor(60);
            int i = 0;
            for (QWidget* display : {static_cast<QWidget*>(form->SongTimeN[1]),
                                     static_cast<QWidget*>(form->SongTime),
                                     static_cast<QWidget*>(form->BeforeNext)}) {
                const int red = RedPixelsOnScreen(display);
                seen[i].first = std::max(seen[i].first, red);
                seen[i].second = std::min(seen[i].second, red);
                ++i;
            }
        }
        return seen;
    };
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 300; }));
    for (const auto& [most, least] : look(1200)) EXPECT_EQ(most, 0);  // 10.7 s and more to go
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(1) > 2300; }, 4000));
    for (const auto& [most, least] : look(1000)) {
        EXPECT_GT(most, 10) << "not red";
        EXPECT_EQ(least, 0) << "not blinking";
    }
}

// Pre-listen. Slot 1 plays 330 Hz on the test's sink; slot 2, current,
// plays 470 Hz there too. Its Output Plugin's Configure, driven with keys,
// sends it to a second sink ("Headphones"): it is heard there, and no longer
// on the first, within 50 ms of the choice and without a gap longer than
// 50 ms, while slot 1 stays on the first; the console's monitor ticks on
// while the dialog is open. The second sink removed, slot 2 is heard on the
// first again. Its About names what plays it, before and after.
TEST_F(ConsoleShowTest, AnOutputChosenInTheSettingsTakesTheSlotThereAndBackWhenItGoes) {
    Headphones headphones;
    ASSERT_TRUE(headphones.Ok());
    const std::string second = headphones.Name();

    Load(1, "low.mp3");
    Load(2, "high.mp3");
    form->SelCurPlayer->SetValue(2);
    form->SelCurPlayerChange();
    ASSERT_EQ(CurrentPlayer, 2);
    ASSERT_TRUE(form->OutConfig->isEnabled());
    form->PlayN[1]->click();
    form->PlayN[2]->click();
    ASSERT_TRUE(WaitUntil([&] { return OutputTime(2) > 300; }));

    // What a modal box of the plug-in's shows, read while it is open and
    // then closed, as Escape would.
    const auto readModal = [](QString* text, QStringList* items, int* row) {
        QTimer::singleShot(400, [=] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (auto* box = qobject_cast<QMessageBox*>(modal)) *text = box->text();
            if (auto* list = modal->findChild<QListWidget*>()) {
                for (int i = 0; i < list->count(); ++i) *items << list->item(i)->text();
                *row = list->currentRow();
            }
            if (text) static_cast<QDialog*>(modal)->reject();
        });
    };
    QString about;
    readModal(&about, nullptr, nullptr);
    form->OutAbout->click();
    EXPECT_TRUE(about.contains(QStringLiteral("sound server"))) << about.toStdString();
    EXPECT_TRUE(about.contains(QString::fromStdString(sink->Name()))) << about.toStdString();

    Recorder onSecond;
    StartRecording("first.wav");
    ASSERT_TRUE(onSecond.Start(second + ".monitor", (TestTmpDir() / "second.wav").string()));
    RunFor(500);

    // The keys: a second with the dialog open, then Down to the last sink
    // and Enter.
    const std::string keys = KeysForTheLastOutput(1);
    auto typed = std::async(std::launch::async, [keys] { return std::system(keys.c_str()) == 0; });
    QStringList items;
    int row = -1;
    readModal(nullptr, &items, &row);
    QStringList ticking;
    for (int at : {300, 900})
        QTimer::singleShot(at, [&] { ticking << form->SongTime->text(); });
    const int before = OutputTime(2);
    QElapsedTimer clock;
    clock.start();
    form->OutConfig->click();  // returns once the dialog is closed
    const double choseOnFirst = RecordedSeconds("first.wav");
    const double choseOnSecond = RecordedSeconds("second.wav");
    const qint64 openMs = clock.elapsed();
    const int after = OutputTime(2);
    ASSERT_TRUE(typed.get());
    std::printf("  the dialog was open %lld ms, its list: %s\n", static_cast<long long>(openMs),
                items.join(", ").toStdString().c_str());
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items.first(), "Default");
    EXPECT_TRUE(items.contains("Headphones")) << items.join(", ").toStdString();
    EXPECT_EQ(row, 0) << "the list opens on the current choice";
    ASSERT_EQ(ticking.size(), 2);
    EXPECT_NE(ticking[0], ticking[1]) << "the monitor stood still while the dialog was open";
    EXPECT_NEAR(after - before, openMs, 60) << "the song's time did not go on with the clock";

    RunFor(1200);
    readModal(&about, nullptr, nullptr);
    form->OutAbout->click();
    EXPECT_TRUE(about.contains(QStringLiteral("Headphones"))) << about.toStdString();

    headphones.Unload();
    const double goneOnFirst = RecordedSeconds("first.wav");
    RunFor(1000);
    const Recording first = recorder.Stop();
    const Recording heads = onSecond.Stop();

    // Slot 2 left the first sink and was heard on the second within 50 ms of
    // the choice; the two recordings are set side by side at that moment.
    double leftFirst = choseOnFirst - 0.4;
    while (leftFirst < choseOnFirst + 1 && HannAmplitude(Window(first.left, leftFirst, leftFirst + 0.02), 470) >= 0.15)
        leftFirst += 0.005;
    leftFirst += 0.01;  // the window's middle, as OnsetOf counts
    const double onSecondAt = OnsetOf(heads.left, 470, 0.15, 0);
    std::printf("  slot 2 leaves the first sink %.1f ms and reaches the second %.1f ms after the choice\n",
                (leftFirst - choseOnFirst) * 1000, (onSecondAt - choseOnSecond) * 1000);
    ASSERT_GE(onSecondAt, 0) << "slot 2 never reached the second sink";
    EXPECT_LE(onSecondAt - choseOnSecond, 0.05);
    EXPECT_LE(leftFirst - choseOnFirst, 0.05);
    EXPECT_LE((onSecondAt - choseOnSecond) - (leftFirst - choseOnFirst), 0.05) << "a gap in slot 2";
    EXPECT_LT(HannAmplitude(Window(first.left, choseOnFirst + 0.1, goneOnFirst - 0.05), 470), 0.02);
    // On the second sink without a gap, and nothing of slot 1 there.
    for (double gap : SilencesMs(Window(heads.left, onSecondAt, heads.left.size() / double(kRecordRate) - 1.2)))
        EXPECT_LE(gap, 50.0);
    EXPECT_NEAR(HannAmplitude(Window(heads.left, onSecondAt + 0.1, onSecondAt + 1.0), 470), 0.3, 0.03);
    EXPECT_LT(HannAmplitude(Window(heads.left, onSecondAt + 0.1, onSecondAt + 1.0), 330), 0.02);
    // Slot 1 on the first sink throughout.
    for (double t = 0.1; t + 0.2 < first.left.size() / double(kRecordRate) - 0.2; t += 0.2) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(HannAmplitude(Window(first.left, t, t + 0.2), 330), 0.3, 0.03);
    }

    // The second sink gone: slot 2 back on the first.
    const double back = OnsetOf(first.left, 470, 0.15, goneOnFirst - 0.1);
    std::printf("  slot 2 heard on the first sink again %.1f ms after its sink went\n", (back - goneOnFirst) * 1000);
    ASSERT_GE(back, 0) << "slot 2 not heard after its sink went";
    EXPECT_LE(back - goneOnFirst, 0.5);
    readModal(&about, nullptr, nullptr);
    form->OutAbout->click();
    EXPECT_TRUE(about.contains(QString::fromStdString(sink->Name()))) << about.toStdString();
}

// A stopped slot plays its next song on the output chosen for it; a song
// started while that output is missing plays on the default one, and goes to
// the chosen one when it comes back.
TEST_F(ConsoleShowTest, AStoppedSlotPlaysItsNextSongOnItsChoiceOrTheDefaultUntilItComes) {
    Headphones headphones;
    ASSERT_TRUE(headphones.Ok());
    Load(1, "high.mp3");
    const std::string keys = KeysForTheLastOutput(0.2);
    auto typed = std::async(std::launch::async, [keys] { return std::system(keys.c_str()) == 0; });
    form->OutConfig->click();
    ASSERT_TRUE(typed.get());

    Recorder onSecond;
    StartRecording("first.wav");
    ASSERT_TRUE(onSecond.Start(headphones.Name() + ".monitor", (TestTmpDir() / "second.wav").string()));
    form->PlayN[1]->click();
    RunFor(800);
    form->StopN[1]->click();
    Recording first = recorder.Stop();
    Recording heads = onSecond.Stop();
    EXPECT_NEAR(Amplitude(Window(heads.left, 0.3, 0.7), 470), 0.3, 0.03) << "not on the chosen output";
    EXPECT_LT(Amplitude(first.left, 470), 0.01) << "heard on the default output";

    // Gone before the next Play: on the default; back: on it again.
    headphones.Unload();
    RunFor(300);
    StartRecording("first.wav");
    form->PlayN[1]->click();
    RunFor(800);
    ASSERT_TRUE(headphones.Load());
    const double cameOnFirst = RecordedSeconds("first.wav");
    RunFor(300);
    ASSERT_TRUE(onSecond.Start(headphones.Name() + ".monitor", (TestTmpDir() / "second.wav").string()));
    RunFor(500);
    heads = onSecond.Stop();
    first = recorder.Stop();
    EXPECT_NEAR(Amplitude(Window(first.left, 0.3, cameOnFirst - 0.1), 470), 0.3, 0.03) << "not on the default";
    EXPECT_LT(Amplitude(Window(first.left, cameOnFirst + 0.3, first.left.size() / double(kRecordRate) - 0.2), 470),
              0.01)
        << "still on the default once its output came back";
    EXPECT_NEAR(Amplitude(Tail(heads.left, 0.3), 470), 0.3, 0.03) << "not back on its output";
}
