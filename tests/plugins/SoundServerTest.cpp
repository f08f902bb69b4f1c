// out_ds as a client of a sound server of the test's own: a server that
// hangs and goes on, streams that close once played out and come back, a
// writer that falls behind, volume heard at once, the time at any rate.
// Needs PULSE_SERVER (parec and pactl are started against the test's own
// server through it).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

#include "LiveRecorder.h"
#include "PluginTestSupport.h"
#include "SoundRecording.h"
#include "WinampIOPlugins.h"

namespace {

using namespace plugintest;
using namespace soundtest;
namespace fs = std::filesystem;

// Every call into the output module, timed: the longest since Reset.
namespace timed {
Out_Module* real = nullptr;
std::atomic<long long> longestNs{0};

void Note(Clock::time_point start) {
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    long long seen = longestNs.load();
    while (ns > seen && !longestNs.compare_exchange_weak(seen, ns)) {
    }
}
template <typename F>
auto Call(F f) {
    const auto start = Clock::now();
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        Note(start);
    } else {
        auto result = f();
        Note(start);
        return result;
    }
}
int WINAMP_CALL Open(int a, int b, int c, int d, int e) { return Call([&] { return real->Open(a, b, c, d, e); }); }
void WINAMP_CALL Close() { Call([] { real->Close(); }); }
int WINAMP_CALL Write(char* buffer, int length) { return Call([&] { return real->Write(buffer, length); }); }
int WINAMP_CALL CanWrite() { return Call([] { return real->CanWrite(); }); }
int WINAMP_CALL IsPlaying() { return Call([] { return real->IsPlaying(); }); }
int WINAMP_CALL Pause(int pause) { return Call([&] { return real->Pause(pause); }); }
void WINAMP_CALL SetVolume(int volume) { Call([&] { real->SetVolume(volume); }); }
void WINAMP_CALL SetPan(int pan) { Call([&] { real->SetPan(pan); }); }
void WINAMP_CALL Flush(int ms) { Call([&] { real->Flush(ms); }); }
int WINAMP_CALL OutputTime() { return Call([] { return real->GetOutputTime(); }); }
int WINAMP_CALL WrittenTime() { return Call([] { return real->GetWrittenTime(); }); }

Out_Module Wrap(Out_Module* module) {
    real = module;
    Out_Module wrapped = *module;
    wrapped.Open = Open;
    wrapped.Close = Close;
    wrapped.Write = Write;
    wrapped.CanWrite = CanWrite;
    wrapped.IsPlaying = IsPlaying;
    wrapped.Pause = Pause;
    wrapped.SetVolume = SetVolume;
    wrapped.SetPan = SetPan;
    wrapped.Flush = Flush;
    wrapped.GetOutputTime = OutputTime;
    wrapped.GetWrittenTime = WrittenTime;
    return wrapped;
}
double LongestMs() { return longestNs.load() / 1e6; }
}  // namespace timed

// 16-bit stereo at 44.1 kHz: a 440 Hz tone at amplitude 0.5.
std::vector<char> Tone(int ms, int rate = 44100) {
    std::vector<char> pcm;
    const int frames = rate * ms / 1000;
    pcm.reserve(static_cast<std::size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(16383 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
        for (int channel = 0; channel < 2; ++channel) {
            pcm.push_back(static_cast<char>(v & 0xff));
            pcm.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    return pcm;
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: the tools reach no sound server";
        server = std::make_unique<PrivatePulse>();
        ASSERT_TRUE(server->Start()) << "the private PulseAudio did not start";
        server->UseForStreams();
        ASSERT_NE(out, nullptr);
        out->Init();
    }
    void TearDown() override {
        if (out) out->Quit();
        server.reset();
    }

    // Writes the whole of pcm as room comes.
    void WriteAll(const std::vector<char>& pcm) {
        std::size_t done = 0;
        while (done < pcm.size()) {
            const int room = std::min<int>(out->CanWrite(), static_cast<int>(pcm.size() - done)) / 4 * 4;
            if (room > 0 && out->Write(const_cast<char*>(pcm.data() + done), room) == 0) done += static_cast<std::size_t>(room);
            else std::this_thread::sleep_for(5ms);
        }
    }

    std::unique_ptr<PrivatePulse> server;
    Library library{PluginPath("out_ds.dll")};
    Out_Module* out = library.OutModule();
};

// The server stops for 1.5 s mid-song and goes on. No call into the output
// waits for it, from the decoder's thread or the host's; the time stands
// still while nothing is heard; afterwards the song is heard again from the
// first frame not heard, to its end: all of it, once.
TEST_F(SoundServer, HangingServerIsWaitedOutAndNothingWaitsForIt) {
    std::string pattern = platform::TempPath() + "orvaloXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string tempDir = pattern + "/";
    fs::create_directory(tempDir + "Player1");
    const HWND window = platform::CreateMessageWindow();
    TChannels channels;
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        server->GoOn();
        if (channels.Loaded[1]) UnloadPlayer(channels, 1);
        platform::DestroyMessageWindow(window);
        fs::remove_all(tempDir);
    }};
    ASSERT_TRUE(LoadPlayer(channels, 1, PluginPath("in_mp3.dll"), PluginPath("out_ds.dll"), tempDir))
        << platform::LastLoadError();
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    ASSERT_TRUE(OpenSong(channels, 1, Fixture("cbr.mp3"), 255));
    In_Module* in = p.InModule;
    in->hMainWindow = window;
    Out_Module wrapped = timed::Wrap(p.OutModule);
    in->outMod = &wrapped;

    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s)) << "parec records nothing";
    ASSERT_TRUE(PlayPlayer(channels, 1));
    ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() >= 700; }, 2s));

    timed::longestNs = 0;
    server->Hang();
    std::this_thread::sleep_for(150ms);
    const int stoodAt = in->GetOutputTime();
    const auto hangStart = Clock::now();
    while (Clock::now() - hangStart < 1350ms) {
        in->GetOutputTime();
        in->SetVolume(255);
        std::this_thread::sleep_for(10ms);
    }
    in->Pause();
    in->UnPause();
    const int stillAt = in->GetOutputTime();
    const double longestDuringHang = timed::LongestMs();
    server->GoOn();

    ASSERT_TRUE(WaitForSongEnd(window, 6s)) << "no end after the server went on";
    EXPECT_NEAR(in->GetOutputTime(), 3000, 30);
    std::this_thread::sleep_for(200ms);
    recorder.Stop();

    std::printf("longest call while the server hung: %.2f ms; time moved %d ms in 1.35 s of it\n",
                longestDuringHang, stillAt - stoodAt);
    EXPECT_LT(longestDuringHang, 200) << "a call waited for the hung server";
    EXPECT_LT(stillAt - stoodAt, 100) << "the time ran on while nothing was heard";
    EXPECT_NEAR(LiveRecorder::ToneSeconds(recorder.Get()), 3.0, 0.1) << "audio lost or repeated around the hang";
}

// A stream played out and ended is closed on the server (the host has seen
// IsPlaying turn 0); the next Write opens one again and the time goes on.
// A writer that falls behind (the stream runs dry while nobody asks whether
// it still plays) keeps its stream.
TEST_F(SoundServer, PlayedOutStreamsCloseAndStarvedOnesStay) {
    const auto half = Tone(500);
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    WriteAll(half);
    ASSERT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 2s));
    const std::string stream = server->FirstStream();

    // Starved: nothing written for a second after the audio ran out.
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 500; }, 2s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(out->GetOutputTime(), 500);
    EXPECT_EQ(server->FirstStream(), stream) << "a stream that ran dry was dropped";

    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    WriteAll(half);
    EXPECT_EQ(server->FirstStream(), stream);
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 3s));
    EXPECT_EQ(out->GetOutputTime(), 1000);
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 2s)) << "an ended stream stays open";

    // Reopened at the next Write: heard, and the time runs on from 1000.
    WriteAll(half);
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 3s));
    EXPECT_EQ(out->GetOutputTime(), 1500);
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    EXPECT_NEAR(LiveRecorder::ToneSeconds(recorder.Get()), 1.0, 0.05);
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 2s));
    out->Close();
}

// A volume cut is heard at once (the stream's volume on the server), not
// when the audio queued before it has played.
TEST_F(SoundServer, VolumeIsHeardAtOnce) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    WriteAll(Tone(1800));
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 600; }, 2s));
    const auto cut = Clock::now();
    out->SetVolume(0);
    std::this_thread::sleep_for(400ms);
    out->SetVolume(255);
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 3s));
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    out->Close();

    const auto edges = LiveRecorder::FindEdges(recorder.Get(), 100);
    ASSERT_EQ(edges.stops.size(), 2u) << "the cut was not heard as one silence";
    const double heardAfter = Seconds(edges.stops[0] - cut);
    std::printf("SetVolume(0) heard as silence %.1f ms after the call (recorder ~10 ms late)\n",
                heardAfter * 1000);
    // The device used before held 0.2 s; the server renders 15 ms ahead.
    EXPECT_LT(heardAfter, 0.1);
}

// The time runs with what is heard at any rate taken, and stops at the end.
TEST_F(SoundServer, OutputTimeAtAnyRate) {
    for (const int rate : {8000, 44100, 192000, 384000}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ASSERT_GE(out->Open(rate, 2, 16, -1, -1), 0);
        const std::vector<char> second(static_cast<std::size_t>(rate) * 4);
        ASSERT_EQ(out->Write(const_cast<char*>(second.data()), static_cast<int>(second.size())), 0);
        ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() > 1; }, 2s));
        const auto start = Clock::now();
        const int t0 = out->GetOutputTime();
        std::this_thread::sleep_for(400ms);
        const double rateSeen = (out->GetOutputTime() - t0) / (Seconds(Clock::now() - start) * 1000);
        EXPECT_NEAR(rateSeen, 1.0, 0.15);
        ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 3s));
        EXPECT_EQ(out->GetOutputTime(), 1000);
        out->Close();
    }
}

}  // namespace
