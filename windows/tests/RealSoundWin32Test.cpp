// Real songs through the real plug-ins on Windows: in_mp3.dll decodes,
// out_ds.dll plays through PortAudio (WMME or DirectSound), and the sound is
// recorded from the test server's null sink "out". Under Wine the sound goes to
// the PulseAudio server named by PULSE_SERVER, and the recorder is Linux's
// parecord, started through Wine's CreateProcess of a Unix program.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "ToneAnalysis.h"
#include "Win32TestSupport.h"
#include "WinampIOPlugins.h"

namespace {

using namespace soundtest;
using namespace win32test;
using namespace std::chrono_literals;

using plugintest::Fixture;
using plugintest::PluginPath;
using plugintest::WaitUntil;

// Runs a Unix shell command line; does not wait for it.
//
// The handles in PROCESS_INFORMATION are deliberately not closed. For a Unix
// program Wine reports success without writing them, so the structure keeps
// whatever it was given; closing "its" handles would close live handles of
// this process that happen to bear those numbers (once it was the message
// queue of winmm's device thread, and waveOutClose then never returned).
// Wine gives no handles for a Unix program, so nothing leaks.
bool StartUnixShell(const std::string& script) {
    std::string commandLine = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    return CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process) != FALSE;
}

// The sound of a recording, as runs of 5 ms blocks with a sample above the
// noise. Under Wine on a busy machine the output may run dry and leave gaps:
// those split the sound into several runs, but what plays is all there.
constexpr std::size_t kBlock = kRecordRate / 200;

struct Run {
    std::size_t first, end;
};

std::vector<Run> SoundRuns(const Recording& r) {
    std::vector<Run> runs;
    for (std::size_t at = 0; at + kBlock <= r.left.size(); at += kBlock) {
        bool sound = false;
        for (std::size_t i = at; i < at + kBlock && !sound; ++i)
            sound = std::abs(r.left[i]) > 0.01 || std::abs(r.right[i]) > 0.01;
        if (!sound) continue;
        if (!runs.empty() && runs.back().end == at) runs.back().end = at + kBlock;
        else runs.push_back({at, at + kBlock});
    }
    return runs;
}

double SoundSeconds(const std::vector<Run>& runs) {
    std::size_t samples = 0;
    for (const Run& run : runs) samples += run.end - run.first;
    return double(samples) / kRecordRate;
}

// The amplitude at hz in every 100 ms window that lies within one run: each
// test tone fits a whole number of cycles in one, so tones do not leak into
// each other. Their median is the level the song plays at.
constexpr std::size_t kWindow = kRecordRate / 10;

double MedianAmplitude(const std::vector<double>& x, const std::vector<Run>& runs, double hz) {
    std::vector<double> levels;
    for (const Run& run : runs)
        for (std::size_t at = run.first + kBlock; at + kWindow + kBlock <= run.end; at += kWindow)
            levels.push_back(Amplitude({x.begin() + at, x.begin() + at + kWindow}, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The longest run, for the frequency.
std::vector<double> LongestRun(const std::vector<double>& x, const std::vector<Run>& runs) {
    Run longest{0, 0};
    for (const Run& run : runs)
        if (run.end - run.first > longest.end - longest.first) longest = run;
    return {x.begin() + longest.first, x.begin() + longest.end};
}

class RealSound : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "PULSE_SERVER is not set: scripts/test-windows starts the sound server";
        ASSERT_FALSE(temp.Path().empty());
        for (int n = 1; n <= kPlayerCount; ++n)
            ASSERT_TRUE(fs::create_directory(temp.Path() / ("Player" + std::to_string(n))));
        static int count = 0;
        wav = std::string(ORVALO_RECORD_DIR) + "/recording-" + std::to_string(GetCurrentProcessId()) +
              "-" + std::to_string(++count) + ".wav";
    }

    void TearDown() override {
        StopRecording();
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
            if (channels.Loaded[n]) UnloadPlayer(channels, n);
        for (const char* suffix : {".pid", ".done"}) DeleteFileA((wav + suffix).c_str());
        if (HasFailure()) std::printf("recording kept: %s\n", wav.c_str());
        else DeleteFileA(wav.c_str());
    }

    void Load(TPlayerNumber n, const std::string& song) {
        ASSERT_TRUE(LoadPlayer(channels, n, PluginPath("in_mp3.dll"), PluginPath("out_ds.dll"), temp.Dir()))
            << platform::LastLoadError();
        InstallHostStubs(channels.Players[n]);
        ASSERT_TRUE(OpenSong(channels, n, Fixture(song), 255));
    }

    void StartRecording() {
        ASSERT_TRUE(StartUnixShell(
            "parecord --latency-msec=20 -d out.monitor --rate=44100 --channels=2 --format=s16le "
            "--file-format=wav " + wav + " & echo $! >" + wav + ".pid; wait; touch " + wav + ".done"));
        recording = true;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::error_code ec;
                return fs::file_size(wav, ec) > 8192;
            },
            5s))
            << "parecord records nothing";
    }

    Recording StopRecording() {
        if (!recording) return {};
        recording = false;
        std::this_thread::sleep_for(150ms);  // the monitor lags the sink a little
        EXPECT_TRUE(StartUnixShell("kill -INT $(cat " + wav + ".pid)"));
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(wav + ".done"); }, 5s)) << "parecord did not end";
        return ReadWav(wav);
    }

    // Plays the loaded slots first..last together, running the application's
    // message loop until the hook has seen each one's end-of-song message.
    Recording PlayAndRecord(TPlayerNumber first, TPlayerNumber last) {
        StartRecording();
        for (TPlayerNumber n = first; n <= last; ++n) EXPECT_TRUE(PlayPlayer(channels, n));
        int ends = 0;
        auto hook = [&](MSG& msg, bool& handled) {
            if (msg.message != kSongEndMessage) return;
            EXPECT_EQ(msg.hwnd, platform::GetApplicationWindow());
            ++ends;
            handled = true;
        };
        const int expected = last - first + 1;
        EXPECT_TRUE(RunMessageLoop(hook, [&] { return ends >= expected; }, 10s))
            << ends << " of " << expected << " end messages reached the hook";
        EXPECT_EQ(ends, expected);
        return StopRecording();
    }

    TempFolder temp;
    TChannels channels;
    std::string wav;
    bool recording = false;
};

// short.mp3: 1.5 s of 440 Hz at amplitude 0.5 on both channels.
TEST_F(RealSound, ASongPlaysThroughOutDsAndItsEndReachesTheHook) {
    Load(1, "short.mp3");
    if (HasFatalFailure()) return;
    const Recording r = PlayAndRecord(1, 1);
    const auto runs = SoundRuns(r);
    // The song is 1.5 s long: none of it lost, none played twice.
    EXPECT_GT(SoundSeconds(runs), 1.4) << runs.size() << " runs";
    EXPECT_LT(SoundSeconds(runs), 1.7) << runs.size() << " runs";
    const auto longest = LongestRun(r.left, runs);
    ASSERT_GE(longest.size(), kWindow);
    EXPECT_NEAR(DominantHz(longest), 440, 5);
    EXPECT_NEAR(MedianAmplitude(r.left, runs, 440), 0.5, 0.03);
    EXPECT_NEAR(MedianAmplitude(r.right, runs, 440), 0.5, 0.03);
    if (runs.size() > 1) std::printf("the sound came in %zu runs\n", runs.size());
}

// Eight slots, eight private copies of each plug-in, eight tones at amplitude
// 0.1: the mix holds each at its level.
TEST_F(RealSound, EightSlotsPlayTogether) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Load(n, "slot" + std::to_string(n) + ".mp3");
    if (HasFatalFailure()) return;
    for (TPlayerNumber n = 2; n <= kPlayerCount; ++n)
        EXPECT_NE(channels.Players[n].OutDll, channels.Players[1].OutDll);
    const Recording r = PlayAndRecord(1, kPlayerCount);
    const auto runs = SoundRuns(r);
    // Each song is 2 s long; they start a little apart.
    EXPECT_GT(SoundSeconds(runs), 1.9);
    EXPECT_LT(SoundSeconds(runs), 2.5);
    for (int n = 1; n <= kPlayerCount; ++n)
        EXPECT_NEAR(MedianAmplitude(r.left, runs, 190 + 140 * n), 0.1, 0.015) << "slot " << n;
    if (runs.size() > 1) std::printf("the sound came in %zu runs\n", runs.size());
}

}  // namespace
