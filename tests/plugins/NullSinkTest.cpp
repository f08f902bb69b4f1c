// out_ds on a machine without sound, alone and under in_mp3: the null sink
// must keep time exactly as a device would. CTest points PULSE_SERVER at
// nothing for this binary, so PortAudio finds no device.
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "PluginTestSupport.h"
#include "WinampIOPlugins.h"

namespace {

using namespace plugintest;
namespace fs = std::filesystem;

// PortAudio's device count, with the probing chatter sent away.
int DeviceCount() {
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    int count = -1;
    if (Pa_Initialize() == paNoError) {
        count = Pa_GetDeviceCount();
        Pa_Terminate();
    }
    dup2(saved, 2);
    close(saved);
    close(null);
    return count;
}

void RequireNoDevice() {
    static const int devices = DeviceCount();
    if (devices != 0)
        GTEST_SKIP() << "PortAudio sees " << devices
                     << " device(s): the null sink cannot be forced on this machine";
}

int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A fresh folder for the slots' plug-in copies, with Player1..8 in it.
std::string SlotFolders() {
    std::string pattern = platform::TempPath() + "orvaloXXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (!made) return {};
    for (int n = 1; n <= kPlayerCount; ++n) fs::create_directory(fs::path(made) / ("Player" + std::to_string(n)));
    return std::string(made) + "/";
}

class OutDsNullSink : public ::testing::Test {
protected:
    void SetUp() override {
        RequireNoDevice();
        if (IsSkipped()) return;
        ASSERT_NE(out, nullptr);
        out->Init();
    }
    void TearDown() override {
        if (out) out->Quit();
    }

    std::vector<char> Silence(int ms, int rate = 44100, int channels = 2) {
        return std::vector<char>(static_cast<std::size_t>(rate) * ms / 1000 * channels * 2);
    }

    Library library{PluginPath("out_ds.dll")};
    Out_Module* out = library.OutModule();
};

TEST_F(OutDsNullSink, OpensWhatItCanPlayAndNothingElse) {
    EXPECT_EQ(out->version, OUT_VER);
    EXPECT_GE(out->id, 65536);
    EXPECT_NE(std::string(out->description).find(" v"), std::string::npos);

    struct Case {
        int rate, channels, bits, bufferMs;
        int expectedBufferMs;  // 0: refused
    };
    const Case cases[] = {
        {44100, 2, 16, -1, 2000}, {22050, 1, 16, -1, 2000}, {8000, 1, 8, -1, 2000},
        {48000, 2, 24, -1, 2000}, {96000, 6, 32, -1, 2000}, {44100, 2, 16, 5000, 5000},
        {44100, 2, 16, 500, 2000},        {384000, 2, 16, 11000, 11000},  // rate * ms past 32 bits
        {44100, 2, 16, INT_MAX, 0},       {44100, 2, 16, 30001, 0},
        {44100, 2, 12, -1, 0},    {44100, 0, 16, -1, 0},    {44100, 9, 16, -1, 0},
        {0, 2, 16, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bits
                                        << " bit, buffer " << c.bufferMs);
        const int latency = out->Open(c.rate, c.channels, c.bits, c.bufferMs, -1);
        if (c.expectedBufferMs == 0) {
            EXPECT_LT(latency, 0);
            EXPECT_EQ(out->CanWrite(), 0);
            EXPECT_EQ(out->IsPlaying(), 0);
            continue;
        }
        EXPECT_GE(latency, c.expectedBufferMs);
        EXPECT_EQ(out->IsPlaying(), 1) << "an opened output plays, before its first Write";
        const long long bytesPerSecond = 1LL * c.rate * c.channels * c.bits / 8;
        EXPECT_EQ(out->CanWrite(), bytesPerSecond * c.expectedBufferMs / 1000);
        EXPECT_EQ(out->GetOutputTime(), 0);
        out->Close();
        EXPECT_EQ(out->CanWrite(), 0);
    }
}

// Probing for devices where there are none prints nothing: not ALSA's and
// JACK's complaints, nor the warning ALSA's JACK plug-in prints itself when
// the program's name (this one's is long enough) makes its client name long.
TEST_F(OutDsNullSink, ProbingPrintsNothing) {
    out->Quit();  // PortAudio probes again at the next Init
    char path[] = "/tmp/orvalo-stderrXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const int saved = dup(2);
    dup2(file, 2);
    out->Init();
    const bool opened = out->Open(44100, 2, 16, -1, -1) >= 0;
    out->Close();
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(path);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_TRUE(opened);
    EXPECT_EQ(printed, "");
}

// Times past what an int holds stay at its largest.
TEST_F(OutDsNullSink, TimesHoldAtTheLargestInt) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    out->Flush(INT_MAX - 300);
    const auto second = Silence(1000);
    ASSERT_EQ(out->Write(const_cast<char*>(second.data()), static_cast<int>(second.size())), 0);
    EXPECT_EQ(out->GetWrittenTime(), INT_MAX);
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() == INT_MAX; }, 2s));
    EXPECT_EQ(out->GetOutputTime(), INT_MAX);
    out->Close();
}

TEST_F(OutDsNullSink, ConsumesInRealTimeAndDrains) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    auto audio = Silence(1500);
    ASSERT_EQ(out->Write(audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(out->GetWrittenTime(), 1500);
    // Never blocks, never takes part of a block.
    auto tooMuch = Silence(1000);
    const auto before = Clock::now();
    EXPECT_EQ(out->Write(tooMuch.data(), static_cast<int>(tooMuch.size())), 1);
    EXPECT_LT(Seconds(Clock::now() - before), 0.05);
    EXPECT_EQ(out->GetWrittenTime(), 1500);

    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() > 0; }, 200ms));
    const auto start = Clock::now();
    const int t0 = out->GetOutputTime();
    std::this_thread::sleep_for(1s);
    const int t1 = out->GetOutputTime();
    const double elapsedMs = Seconds(Clock::now() - start) * 1000;
    EXPECT_NEAR((t1 - t0) / elapsedMs, 1.0, 0.03);
    EXPECT_NE(out->IsPlaying(), 0);

    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 1s));
    EXPECT_EQ(out->GetOutputTime(), 1500);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(out->GetOutputTime(), 1500) << "time runs on with nothing to play";
    out->Close();
}

TEST_F(OutDsNullSink, PauseFreezesTimeAndFlushRestartsIt) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    auto audio = Silence(1500);
    ASSERT_EQ(out->Write(audio.data(), static_cast<int>(audio.size())), 0);
    std::this_thread::sleep_for(200ms);

    EXPECT_EQ(out->Pause(1), 0);
    std::this_thread::sleep_for(50ms);
    const int paused = out->GetOutputTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(out->GetOutputTime(), paused);
    EXPECT_NE(out->IsPlaying(), 0) << "paused with audio queued";
    EXPECT_EQ(out->Pause(0), 1);
    const auto resumed = Clock::now();
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(out->GetOutputTime() - paused, Seconds(Clock::now() - resumed) * 1000, 30);

    out->Flush(10000);
    EXPECT_EQ(out->GetOutputTime(), 10000);
    EXPECT_EQ(out->GetWrittenTime(), 10000);
    EXPECT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 100ms)) << "the queue was dropped";
    EXPECT_EQ(out->GetOutputTime(), 10000);

    auto more = Silence(300);
    ASSERT_EQ(out->Write(more.data(), static_cast<int>(more.size())), 0);
    EXPECT_EQ(out->GetWrittenTime(), 10300);
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 1s));
    EXPECT_EQ(out->GetOutputTime(), 10300);
    out->Close();
}

// Both plug-ins loaded by the channel table, as the console does.
class SongsOnNullSink : public ::testing::Test {
protected:
    void SetUp() override {
        RequireNoDevice();
        if (IsSkipped()) return;
        tempDir = SlotFolders();
        ASSERT_FALSE(tempDir.empty());
        for (auto& window : windows) window = platform::CreateMessageWindow();
    }
    void TearDown() override {
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
            if (channels.Loaded[n]) UnloadPlayer(channels, n);
        for (auto window : windows)
            if (window) platform::DestroyMessageWindow(window);
        if (!tempDir.empty()) fs::remove_all(tempDir);
    }

    // Loads slot n and opens the song in it, as slot initialisation does.
    void Open(TPlayerNumber n, const std::string& song) {
        ASSERT_TRUE(LoadPlayer(channels, n, PluginPath("in_mp3.dll"), PluginPath("out_ds.dll"), tempDir))
            << platform::LastLoadError();
        TPlayer& p = channels.Players[n];
        InstallHostStubs(p);
        ASSERT_TRUE(OpenSong(channels, n, Fixture(song), 255)) << song;
        p.InModule->hMainWindow = p.OutModule->hMainWindow = windows[n - 1];
    }

    TChannels channels;
    std::string tempDir;
    std::array<HWND, kPlayerCount> windows{};
};

TEST_F(SongsOnNullSink, PlaysPausesSeeksAndEndsInRealTime) {
    Open(1, "cbr.mp3");
    TPlayer& p = channels.Players[1];
    EXPECT_EQ(p.LengthText, "0:03");
    In_Module* in = p.InModule;
    ASSERT_TRUE(PlayPlayer(channels, 1));
    EXPECT_GT(p.OutModule->IsPlaying(), 0) << "a Stop right after Play would be skipped";
    ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() > 0; }, 500ms));

    const auto start = Clock::now();
    const int t0 = in->GetOutputTime();
    std::this_thread::sleep_for(1s);
    const double rate = (in->GetOutputTime() - t0) / (Seconds(Clock::now() - start) * 1000);
    EXPECT_NEAR(rate, 1.0, 0.04);

    in->Pause();
    EXPECT_EQ(in->IsPaused(), 1);
    std::this_thread::sleep_for(50ms);
    const int paused = in->GetOutputTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(in->GetOutputTime(), paused);
    EXPECT_GT(p.OutModule->IsPlaying(), 0);
    in->UnPause();
    EXPECT_EQ(in->IsPaused(), 0);

    // Time restarts where the seek landed: at once, and as the audio plays on.
    in->SetOutputTime(2000);
    const auto seekedAt = Clock::now();
    EXPECT_NEAR(in->GetOutputTime(), 2000, 30);
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(in->GetOutputTime(), 2000 + Seconds(Clock::now() - seekedAt) * 1000, 30);

    // The end comes once, after the last audio has played.
    ASSERT_TRUE(WaitForSongEnd(windows[0], 2s));
    EXPECT_NEAR(Seconds(Clock::now() - seekedAt), 1.0, 0.1);
    EXPECT_EQ(p.OutModule->IsPlaying(), 0);
    EXPECT_NEAR(in->GetOutputTime(), 3000, 30);
    EXPECT_FALSE(WaitForSongEnd(windows[0], 300ms));
}

TEST_F(SongsOnNullSink, EightSlotsPlayAtOnce) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Open(n, "slot" + std::to_string(n) + ".mp3");
    if (HasFatalFailure()) return;
    const auto start = Clock::now();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) ASSERT_TRUE(PlayPlayer(channels, n));

    std::array<double, kPlayerCount> endedAfter{};
    std::array<int, kPlayerCount> ends{};
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = 0; i < kPlayerCount; ++i)
                if (const int got = TakeSongEnds(windows[i])) {
                    ends[i] += got;
                    endedAfter[i] = Seconds(Clock::now() - start);
                    EXPECT_EQ(channels.Players[i + 1].OutModule->IsPlaying(), 0);
                    EXPECT_NEAR(channels.Players[i + 1].InModule->GetOutputTime(), 2000, 30);
                }
            return std::all_of(ends.begin(), ends.end(), [](int e) { return e > 0; });
        },
        6s));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < kPlayerCount; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(ends[i] + TakeSongEnds(windows[i]), 1);
        // Side by side, each in real time: one after the other would take 16 s,
        // two at a time 8. The upper bound leaves room for a sanitizer on a
        // busy machine (2.7 s seen).
        EXPECT_GT(endedAfter[i], 1.95);
        EXPECT_LT(endedAfter[i], 3.5);
        EXPECT_EQ(channels.Players[i + 1].LengthText, "0:02");
    }
}

// A seek while paused moves the time and stays paused; a seek past the end
// while paused ends the song at once: the end message comes with the song
// still paused (nothing is left to play), as a host replaying on the end
// message expects.
TEST_F(SongsOnNullSink, SeeksWhilePaused) {
    Open(1, "cbr.mp3");
    In_Module* in = channels.Players[1].InModule;
    ASSERT_TRUE(PlayPlayer(channels, 1));
    ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() > 200; }, 1s));
    in->Pause();
    in->SetOutputTime(1500);
    EXPECT_EQ(in->GetOutputTime(), 1500);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(in->GetOutputTime(), 1500) << "time ran while paused";
    EXPECT_EQ(in->IsPaused(), 1);
    EXPECT_FALSE(WaitForSongEnd(windows[0], 0ms));

    in->SetOutputTime(60000);
    EXPECT_EQ(in->GetOutputTime(), 3000);
    ASSERT_TRUE(WaitForSongEnd(windows[0], 1s)) << "no end after a seek past it while paused";
    EXPECT_EQ(in->IsPaused(), 1);
    EXPECT_EQ(in->GetOutputTime(), 3000);
    EXPECT_EQ(channels.Players[1].OutModule->IsPlaying(), 0);
}

// A host may quit or unload slots while their songs play: each ends at once
// with its threads, and the others play on.
TEST_F(SongsOnNullSink, QuitAndUnloadWhilePlaying) {
    // Before loading: each output copy has a thread of its own for the
    // sound server, which goes with the copy.
    const int threads = ThreadCount();
    Open(1, "cbr.mp3");
    Open(2, "cbr.mp3");
    Open(3, "cbr.mp3");
    if (HasFatalFailure()) return;
    for (TPlayerNumber n = 1; n <= 3; ++n) ASSERT_TRUE(PlayPlayer(channels, n));
    ASSERT_TRUE(WaitUntil([&] { return channels.Players[3].InModule->GetOutputTime() > 200; }, 1s));
    EXPECT_GT(ThreadCount(), threads);

    // The modules' Quit without Stop first, as a host closing in a hurry.
    channels.Players[1].InModule->Quit();
    channels.Players[1].OutModule->Quit();
    const auto start = Clock::now();
    UnloadPlayer(channels, 1);
    UnloadPlayer(channels, 2);
    EXPECT_LT(Seconds(Clock::now() - start), 0.5);
    EXPECT_EQ(TakeSongEnds(windows[0]) + TakeSongEnds(windows[1]), 0) << "a stopped song ended";

    In_Module* third = channels.Players[3].InModule;
    const int before = third->GetOutputTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(third->GetOutputTime() - before, 300, 40);
    UnloadPlayer(channels, 3);
    EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
