// in_mp3's settings dialog and about box as the host opens them (Config and
// About with its window as parent), driven by keys as a user would, and the
// level they set heard in the PCM the plug-in decodes: the ReplayGain fixtures
// (make_fixtures.sh) carry the same tone as rg_none.mp3, tagged.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <mutex>
#include <vector>

#include "Platform.h"
#include "CaptureOutput.h"
#include "LiveRecorder.h"
#include "PluginTestSupport.h"
#include "SoundRecording.h"

namespace {

using namespace plugintest;

class InMp3SettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "plugins_in_mp3_settings_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        library = new Library(PluginPath("in_mp3.dll"));
        in = library->InModule();
        ASSERT_NE(in, nullptr) << platform::LastLoadError();
        messages = platform::CreateMessageWindow();
        in->hMainWindow = messages;
        in->hDllInstance = library->Handle();
        in->outMod = &captureOutput;
        in->Init();
        console = new QWidget;
        console->resize(400, 300);
        console->show();
    }
    static void TearDownTestSuite() {
        if (in) in->Quit();
        delete library;
        delete console;
        platform::DestroyMessageWindow(messages);
        delete app;
    }
    void SetUp() override {
        ASSERT_NE(in, nullptr);
        capture.limit = ~std::size_t{0};
        // Every test starts from the settings' defaults: off, 0 dB, clipping prevented.
        ASSERT_TRUE(Configure([](QWidget* d) {
            Keys(d, {Qt::Key_Home, Qt::Key_Tab});
            Type(d, "0");
            d->findChild<QCheckBox*>("clip")->setChecked(true);
            Keys(d, {Qt::Key_Return});
        }));
    }
    void TearDown() override {
        in->Stop();
        TakeSongEnds(messages);
    }

    static HWND ConsoleHandle() { return reinterpret_cast<HWND>(console->winId()); }

    // Calls Config as the host does and runs `drive` on the dialog it opens,
    // from within its modal loop. Returns whether a dialog came, modal and
    // owned by the console's window, and went again.
    static bool Configure(const std::function<void(QWidget*)>& drive) {
        bool came = false;
        QTimer::singleShot(0, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog || dialog->objectName() != "in_mp3_settings" || dialog->parentWidget() != console) {
                if (dialog) dialog->close();
                return;
            }
            came = true;
            dialog->activateWindow();  // as a window shown by the window system is
            if (!QTest::qWaitForWindowActive(dialog)) ADD_FAILURE() << "the dialog is not active";
            drive(dialog);
        });
        in->Config(ConsoleHandle());
        return came && !QApplication::activeModalWidget();
    }

    // Keys pressed where the dialog's focus is.
    static void Keys(QWidget* dialog, std::initializer_list<int> keys, Qt::KeyboardModifiers mods = {}) {
        for (int key : keys) QTest::keyClick(Focus(dialog), static_cast<Qt::Key>(key), mods);
    }
    static void Type(QWidget* dialog, const char* text) {
        QTest::keyClick(Focus(dialog), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(Focus(dialog), text);
    }
    // Tab until `target` has the focus, as a user who looks where it is.
    static void TabTo(QWidget* dialog, QWidget* target) {
        for (int i = 0; i < 10 && Focus(dialog) != target; ++i) Keys(dialog, {Qt::Key_Tab});
        ASSERT_EQ(Focus(dialog), target);
    }
    static QWidget* Focus(QWidget* dialog) {
        QWidget* focus = dialog->focusWidget();
        return focus ? focus : dialog;
    }

    // Plays a fixture to its end; what it decoded.
    static std::vector<short> PlayWhole(const std::string& file) {
        EXPECT_EQ(in->Play(Fixture(file).c_str()), 0) << file;
        EXPECT_TRUE(WaitForSongEnd(messages, 5s)) << file;
        in->Stop();
        return capture.Take();
    }
    // Its level against the untagged song's.
    static double Level(const std::string& file) {
        static const double reference = [] {
            const auto pcm = PlayWhole("rg_none.mp3");
            return Rms(pcm, 0, pcm.size());
        }();
        const auto pcm = PlayWhole(file);
        return Rms(pcm, 0, pcm.size()) / reference;
    }

    static inline QApplication* app = nullptr;
    static inline Library* library = nullptr;
    static inline In_Module* in = nullptr;
    static inline HWND messages = nullptr;
    static inline QWidget* console = nullptr;
};

// Each step drives the dialog from where the last left it; the songs are
// then heard at their levels from the next Play.
TEST_F(InMp3SettingsTest, KeysSetTheLevelHeardFromTheNextPlay) {
    const double track = std::pow(10.0, -6.0 / 20), ape = std::pow(10.0, -6.02 / 20);
    struct Step {
        const char* what;
        std::function<void(QWidget*)> keys;
        std::vector<std::pair<const char*, double>> levels;
    } steps[] = {
        {"off by default", [](QWidget* d) { Keys(d, {Qt::Key_Return}); },
         {{"rg_track.mp3", 1.0}, {"rg_ape.mp3", 1.0}}},
        {"Down: track", [](QWidget* d) { Keys(d, {Qt::Key_Down, Qt::Key_Return}); },
         {{"rg_track.mp3", track}, {"rg_ape.mp3", ape}, {"rg_none.mp3", 1.0}}},
        {"Down: album, the track's gain where there is none",
         [](QWidget* d) { Keys(d, {Qt::Key_Down, Qt::Key_Return}); },
         {{"rg_ape.mp3", std::pow(10.0, -12.04 / 20)}, {"rg_track.mp3", track}}},
        {"a pre-amp of +3 dB (six steps up)",
         [](QWidget* d) { Keys(d, {Qt::Key_Tab, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up, Qt::Key_Return}); },
         {{"rg_ape.mp3", std::pow(10.0, -9.04 / 20)}, {"rg_track.mp3", std::pow(10.0, -3.0 / 20)}}},
        {"Escape leaves everything as it was",
         [](QWidget* d) { Keys(d, {Qt::Key_Up, Qt::Key_Up, Qt::Key_Tab, Qt::Key_Down, Qt::Key_Escape}); },
         {{"rg_track.mp3", std::pow(10.0, -3.0 / 20)}}},
        {"Apply takes, then Escape",
         [](QWidget* d) {
             Keys(d, {Qt::Key_Up, Qt::Key_Tab});
             Type(d, "12");
             TabTo(d, d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Apply));
             Keys(d, {Qt::Key_Space, Qt::Key_Escape});
         },
         // Track +6 dB, held by the tagged peak 0.8 to 1.25.
         {{"rg_track.mp3", 1.25}, {"rg_none.mp3", 1.0}}},
        {"clipping prevention off (Alt+P)", 
         [](QWidget* d) {
             Keys(d, {Qt::Key_P}, Qt::AltModifier);
             QTest::qWait(300);
             Keys(d, {Qt::Key_Return});
         },
         {{"rg_track.mp3", std::pow(10.0, 6.0 / 20)}}},
        {"Up: off again", [](QWidget* d) { Keys(d, {Qt::Key_Up, Qt::Key_Return}); },
         {{"rg_track.mp3", 1.0}, {"rg_ape.mp3", 1.0}}},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(Configure(step.keys)) << step.what;
        for (const auto& [file, level] : step.levels)
            EXPECT_NEAR(Level(file), level, 0.01 * level) << step.what << ": " << file;
    }
}

// A change while a song plays is heard in the song, gliding: the song goes on
// while the dialog is open, and no sample steps further than the tone's own.
TEST_F(InMp3SettingsTest, AChangeWhilePlayingGlidesWithoutAClick) {
    constexpr std::size_t second = 2 * 44100;  // samples, stereo
    constexpr std::size_t block = 4 * 1152 * 2;  // what the decoder hands over at a time
    capture.limit = second + block;
    ASSERT_EQ(in->Play(Fixture("rg_track.mp3").c_str()), 0);
    ASSERT_TRUE(WaitUntil([] { return capture.Samples() >= second; }, 5s));
    bool wentOn = false;
    ASSERT_TRUE(Configure([&](QWidget* d) {
        capture.limit = 2 * second + block;
        wentOn = QTest::qWaitFor([&] { return capture.Samples() >= 2 * second; }, 5000);
        Keys(d, {Qt::Key_Down, Qt::Key_Return});
    }));
    EXPECT_TRUE(wentOn);
    capture.limit = ~std::size_t{0};
    ASSERT_TRUE(WaitForSongEnd(messages, 5s));
    const auto pcm = capture.Take();
    ASSERT_GT(pcm.size(), 3 * second);
    const double before = Rms(pcm, second / 2, 2 * second);
    const double after = Rms(pcm, pcm.size() - second, pcm.size());
    EXPECT_NEAR(after / before, std::pow(10.0, -6.0 / 20), 0.01);
    // The tone's own steps, from the part played at full level.
    const std::vector<short> full(pcm.begin(), pcm.begin() + 2 * second);
    EXPECT_LE(LargestStep(pcm, 2), LargestStep(full, 2));
}

// The amplitude of 440 Hz in 50 ms of a recording (22 whole cycles).
double Amplitude440(const std::vector<float>& x, std::size_t from) {
    constexpr std::size_t n = LiveRecorder::kRate / 20;
    if (from + n > x.size()) return 0;
    const double w = 2 * std::numbers::pi * 440 / LiveRecorder::kRate;
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double s = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1, s1 = s;
    }
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2, 0.0)) / n;
}

// Through the real output into a null sink of the sound server: the tagged
// song is heard at its full level with level matching off, and at half once
// "track" is chosen while it plays, gliding. How long the change takes to be
// heard (the output plays what it holds first) is printed.
TEST_F(InMp3SettingsTest, TheTaggedSongIsHeardAtHalfItsLevelOnceTrackIsChosen) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
    soundtest::NullSink sink;
    ASSERT_TRUE(sink.Ok());
    Library outLibrary(PluginPath("out_ds.dll"));
    Out_Module* out = outLibrary.OutModule();
    ASSERT_NE(out, nullptr) << platform::LastLoadError();
    out->hMainWindow = messages;
    out->hDllInstance = outLibrary.Handle();
    out->Init();
    in->outMod = out;
    struct Restore {
        Out_Module* out;
        ~Restore() {
            in->Stop();
            out->Quit();
            in->outMod = &captureOutput;
        }
    } restore{out};

    LiveRecorder recorder(sink.Monitor());
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_EQ(in->Play(Fixture("rg_track.mp3").c_str()), 0);
    std::this_thread::sleep_for(500ms);
    LiveRecorder::Clock::time_point changed;
    ASSERT_TRUE(Configure([&](QWidget* d) {
        Keys(d, {Qt::Key_Down, Qt::Key_Return});
        changed = LiveRecorder::Clock::now();
    }));
    ASSERT_TRUE(WaitForSongEnd(messages, 10s));
    recorder.Stop();
    const auto take = recorder.Get();

    // The level every 50 ms while the tone sounds.
    const std::size_t window = LiveRecorder::kRate / 20;
    struct Level {
        std::size_t at;
        double amplitude;
    };
    std::vector<Level> levels;
    for (std::size_t at = 0; at + window <= take.samples.size(); at += window)
        levels.push_back({at, Amplitude440(take.samples, at)});
    const auto sounding = [](const Level& l) { return l.amplitude > 0.1; };
    const auto first = std::find_if(levels.begin(), levels.end(), sounding);
    const auto last = std::find_if(levels.rbegin(), levels.rend(), sounding).base();
    ASSERT_LT(first, last) << "the song was not heard";
    // The full level: what was heard before the dialog's Enter (the first
    // window, where the sound begins, spared).
    auto enter = first + 1;
    while (enter < last && take.at[enter->at + window - 1] < changed) ++enter;
    ASSERT_GE(enter - first, 5) << "less than 200 ms heard before the change";
    std::vector<double> before;
    for (auto l = first + 1; l < enter; ++l) before.push_back(l->amplitude);
    std::sort(before.begin(), before.end());
    const double full = before[before.size() / 2];
    // (The sink's monitor is mono: PulseAudio takes the mean of the two
    // channels, 0.5 here; PipeWire's may mix them otherwise.)
    std::printf("full level %.3f\n", full);
    // Where the level fell half way: the change heard.
    const auto fell = std::find_if(enter, last, [&](const Level& l) { return l.amplitude < 0.75 * full; });
    ASSERT_LT(fell, last) << "the level never fell";
    std::printf("the change heard %.0f ms after the dialog's Enter\n",
                std::chrono::duration<double, std::milli>(take.at[fell->at] - changed).count());
    ASSERT_GE(last - fell, 8) << "less than 400 ms heard after the change";
    // Full level until it changed, half after the glide, and never full
    // again. (Medians: a server short of time now and then leaves a dip.)
    std::vector<double> after;
    for (auto l = fell + 2; l < last - 1; ++l) {
        after.push_back(l->amplitude);
        EXPECT_LT(l->amplitude, 0.6 * full) << "after, at " << l->at;
    }
    std::sort(after.begin(), after.end());
    EXPECT_NEAR(after[after.size() / 2], full / 2, 0.025 * full);
    for (auto l = first + 1; l < fell - 1; ++l) EXPECT_GT(l->amplitude, 0.9 * full) << "before, at " << l->at;
    // No click where it changed: no step beyond the tone's own (full x 2 pi x
    // 440 / 48000, 0.029 at 0.5, and a little for the sink's resampling).
    float largest = 0;
    for (std::size_t i = (fell - 4)->at + 1; i < (fell + 4)->at; ++i)
        largest = std::max(largest, std::abs(take.samples[i] - take.samples[i - 1]));
    EXPECT_LT(largest, 1.07 * full * 2 * std::numbers::pi * 440 / LiveRecorder::kRate);
}

TEST_F(InMp3SettingsTest, AboutNamesThePluginItsVersionAndTheDecoderLibrary) {
    QString text, title;
    bool ownedByConsole = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        text = box->text(), title = box->windowTitle();
        ownedByConsole = box->parentWidget() == console;
        QTest::keyClick(box, Qt::Key_Return);
    });
    in->About(ConsoleHandle());
    EXPECT_TRUE(ownedByConsole);
    EXPECT_FALSE(QApplication::activeModalWidget());
    EXPECT_TRUE(title.contains("MPEG audio decoder")) << title.toStdString();
    EXPECT_TRUE(text.contains("in_mp3")) << text.toStdString();
    EXPECT_TRUE(text.contains("Version " ORVALO_VERSION)) << text.toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression("libmpg123 \\d+\\.\\d+\\.\\d+"))) << text.toStdString();
}

}  // namespace
