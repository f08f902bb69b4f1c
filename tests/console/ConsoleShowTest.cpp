// Running a show on a real X server with the real plug-ins, heard through
// the test's PulseAudio null sink: Loop boxes and Replay All, the keys, the
// Crossfade buttons, and the volume, panel and stop a user counts on.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <cstdlib>
#include <cstdio>
#include <future>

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

// The first moment (s) at which the tone at hz reaches level in a 20 ms window.
double OnsetOf(const std::vector<double>& x, double hz, double level) {
    const std::size_t step = kRecordRate / 100, width = kRecordRate / 50;
    for (std::size_t at = 0; at + width <= x.size(); at += step)
        if (Amplitude({x.begin() + static_cast<std::ptrdiff_t>(at),
                       x.begin() + static_cast<std::ptrdiff_t>(at + width)},
                      hz) >= level)
            return static_cast<double>(at) / kRecordRate;
    return -1;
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
        Run(200);
    }
    void TearDown() override {
        recorder.Stop();
        PlayerFixture::TearDown();
        sink.reset();
    }

    void Run(int ms) {
        QElapsedTimer t;
        t.start();
        WaitUntil([&] { return t.elapsed() >= ms; }, ms + 1000);
    }

    // Runs xdotool while the console goes on handling events.
    bool Xdo(const std::string& args) {
        auto done = std::async(std::launch::async,
                               [args] { return std::system(("xdotool " + args).c_str()) == 0; });
        WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  20000);
        return done.get();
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

// A two-second song in a slot that is not the current player, with its Loop
// box checked, is heard again at its end, again and again, under "No
// Replay"; unchecked, it stops at its next end.
TEST_F(ConsoleShowTest, ALoopedSlotStartsAgainAtItsEndAndStopsWhenUnchecked) {
    Load(1, "low.mp3");
    Load(2, "two_seconds.mp3");
    ASSERT_EQ(CurrentPlayer, 1);
    form->ReplayRadioGroup->SetItemIndex(0);
    ASSERT_TRUE(Click(form->LoopCheckN[2]));
    ASSERT_TRUE(form->LoopCheckN[2]->isChecked());

    StartRecording("loop.wav");
    form->PlayN[2]->click();
    Run(7300);  // three ends
    Recording r = recorder.Stop();
    const std::vector<double> gaps = SilencesMs(r.left);
    for (double gap : gaps) std::printf("  silence between passes: %.1f ms\n", gap);
    // Heard four times: three restarts, each gap within the goal.
    ASSERT_GE(gaps.size(), 3u);
    for (double gap : gaps) EXPECT_LE(gap, 50.0);
    EXPECT_NEAR(Amplitude(Tail(r.left, 0.3), 600), 0.3, 0.03);
    EXPECT_TRUE(Channels.Players[2].Active);

    ASSERT_TRUE(Click(form->LoopCheckN[2]));
    ASSERT_FALSE(form->LoopCheckN[2]->isChecked());
    ASSERT_TRUE(WaitUntil([&] { return !Channels.Players[2].Active; }, 3000)) << "not stopped";
    EXPECT_EQ(form->SongTimeN[2]->text(), "0:00/0:02");
    Run(300);
    StartRecording("stopped.wav");
    Run(1500);
    r = recorder.Stop();
    EXPECT_LT(Peak(r.left), 0.01) << "it went on";
}
