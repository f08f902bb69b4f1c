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

#include "Win32TestSupport.h"
#include "WinampIOPlugins.h"

namespace {

using namespace win32test;
using namespace std::chrono_literals;

constexpr int kRecordRate = 44100;

std::string Fixture(const std::string& name) { return std::string(ORVALO_FIXTURE_DIR) + "/" + name; }
std::string Plugin(const std::string& name) { return std::string(ORVALO_PLUGIN_DIR) + "/" + name; }

// Runs a Unix shell command line; does not wait for it.
bool StartUnixShell(const std::string& script) {
    std::string commandLine = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The analysis of RealSoundTest.cpp, for recordings made the same way.
struct Recording {
    std::vector<double> left, right;
};

Recording ReadWav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Recording r;
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) {
        std::uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        at += 8 + size + (size & 1);
    }
    for (at += 8; at + 4 <= bytes.size(); at += 4) {
        std::int16_t l, rr;
        std::memcpy(&l, &bytes[at], 2);
        std::memcpy(&rr, &bytes[at + 2], 2);
        r.left.push_back(l / 32768.0);
        r.right.push_back(rr / 32768.0);
    }
    return r;
}

double Amplitude(const std::vector<double>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / kRecordRate;
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / x.size();
}

// Where the sound is: from the first to the last sample above the noise.
struct Span {
    std::size_t first = 0, last = 0;
    double Seconds() const { return double(last - first) / kRecordRate; }
};

Span SoundSpan(const Recording& r) {
    Span span{r.left.size(), 0};
    for (std::size_t i = 0; i < r.left.size(); ++i)
        if (std::abs(r.left[i]) > 0.01 || std::abs(r.right[i]) > 0.01) {
            span.first = std::min(span.first, i);
            span.last = i;
        }
    return span.last > span.first ? span : Span{};
}

// The amplitude at hz in each 200 ms window of the sound: every test tone
// fits a whole number of cycles in one, so tones do not leak into each other.
// Under Wine on a busy machine the output may run dry for a few tens of ms;
// the median of the windows is the level the song plays at, whatever such a
// gap does to the window it falls in.
constexpr std::size_t kWindow = kRecordRate / 5;

double MedianAmplitude(const std::vector<double>& x, Span span, double hz) {
    std::vector<double> levels;
    for (std::size_t at = span.first; at + kWindow <= span.last; at += kWindow)
        levels.push_back(Amplitude({x.begin() + at, x.begin() + at + kWindow}, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

double DominantHz(const std::vector<double>& x) {
    double best = 100;
    for (double hz = 100; hz <= 4000; hz += 10)
        if (Amplitude(x, hz) > Amplitude(x, best)) best = hz;
    const double coarse = best;
    for (double hz = coarse - 10; hz <= coarse + 10; hz += 1)
        if (Amplitude(x, hz) > Amplitude(x, best)) best = hz;
    return best;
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
        ASSERT_TRUE(LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp.Dir()))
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
    const Span sound = SoundSpan(r);
    ASSERT_NEAR(sound.Seconds(), 1.5, 0.25) << "the song is 1.5 s long";
    const std::size_t middle = (sound.first + sound.last) / 2;
    EXPECT_NEAR(DominantHz({r.left.begin() + middle - kWindow / 2, r.left.begin() + middle + kWindow / 2}),
                440, 5);
    EXPECT_NEAR(MedianAmplitude(r.left, sound, 440), 0.5, 0.03);
    EXPECT_NEAR(MedianAmplitude(r.right, sound, 440), 0.5, 0.03);
}

// Eight slots, eight private copies of each plug-in, eight tones at amplitude
// 0.1: the mix holds each at its level.
TEST_F(RealSound, EightSlotsPlayTogether) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Load(n, "slot" + std::to_string(n) + ".mp3");
    if (HasFatalFailure()) return;
    for (TPlayerNumber n = 2; n <= kPlayerCount; ++n)
        EXPECT_NE(channels.Players[n].OutDll, channels.Players[1].OutDll);
    const Recording r = PlayAndRecord(1, kPlayerCount);
    const Span sound = SoundSpan(r);
    ASSERT_NEAR(sound.Seconds(), 2, 0.3) << "each song is 2 s long";
    for (int n = 1; n <= kPlayerCount; ++n)
        EXPECT_NEAR(MedianAmplitude(r.left, sound, 190 + 140 * n), 0.1, 0.015) << "slot " << n;
}

}  // namespace
