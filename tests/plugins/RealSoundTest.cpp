// Real sound: songs played through both plug-ins into a PulseAudio null sink,
// whose monitor parecord records. Each test gets a sink of its own (through
// PULSE_SINK), so that nothing else playing on the server reaches its
// recording. Needs PULSE_SERVER; the test command starts the server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <stop_token>
#include <thread>
#include <vector>

#include "LiveRecorder.h"
#include "PcmFeed.h"
#include "PluginTestSupport.h"
#include "SoundRecording.h"
#include "WinampIOPlugins.h"

namespace {

using namespace plugintest;
using namespace soundtest;
namespace fs = std::filesystem;

class RealSound : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
        nullSink = std::make_unique<NullSink>();
        ASSERT_TRUE(nullSink->Ok()) << "could not make a null sink";
        sink = nullSink->Name();

        std::string pattern = platform::TempPath() + "orvaloXXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tempDir = pattern + "/";
        for (int n = 1; n <= kPlayerCount; ++n) fs::create_directory(tempDir + "Player" + std::to_string(n));
        for (auto& window : windows) window = platform::CreateMessageWindow();
    }

    void TearDown() override {
        StopRecording();
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
            if (channels.Loaded[n]) UnloadPlayer(channels, n);
        for (auto window : windows)
            if (window) platform::DestroyMessageWindow(window);
        nullSink.reset();
        if (!tempDir.empty()) fs::remove_all(tempDir);
    }

    void Load(TPlayerNumber n, const std::string& song, int volume = 255, int pan = 0) {
        ASSERT_TRUE(LoadPlayer(channels, n, PluginPath("in_mp3.dll"), PluginPath("out_ds.dll"), tempDir))
            << platform::LastLoadError();
        TPlayer& p = channels.Players[n];
        InstallHostStubs(p);
        ASSERT_TRUE(OpenSong(channels, n, Fixture(song), static_cast<std::uint8_t>(volume)));
        p.InModule->SetPan(pan);
        p.InModule->hMainWindow = windows[n - 1];
    }

    // parecord on our sink's monitor, running once the file starts to fill.
    void StartRecording() {
        ASSERT_TRUE(wavRecorder.Start(sink + ".monitor", tempDir + "recording.wav"))
            << "parecord records nothing";
    }

    Recording StopRecording() { return wavRecorder.Stop(); }

    // Plays slots first..last together and records them to the end.
    Recording PlayAndRecord(TPlayerNumber first, TPlayerNumber last) {
        StartRecording();
        for (TPlayerNumber n = first; n <= last; ++n) EXPECT_TRUE(PlayPlayer(channels, n));
        for (TPlayerNumber n = first; n <= last; ++n)
            EXPECT_TRUE(WaitForSongEnd(windows[n - 1], 6s)) << "slot " << int(n);
        return StopRecording();
    }

    std::unique_ptr<NullSink> nullSink;
    std::string sink, tempDir;
    Recorder wavRecorder;
    TChannels channels;
    std::array<HWND, kPlayerCount> windows{};
};

// short.mp3: 440 Hz at amplitude 0.5 on both channels. Volume is a linear
// gain, 0 is silence; pan takes the far side down to nothing.
TEST_F(RealSound, ToneComesOutAtItsFrequencyVolumeAndPan) {
    struct Case {
        int volume, pan;
        double left, right;
    };
    const Case cases[] = {{255, 0, 0.5, 0.5}, {128, 0, 0.251, 0.251}, {255, 128, 0, 0.5},
                          {255, -64, 0.5, 0.25}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " pan " << c.pan);
        Load(1, "short.mp3", c.volume, c.pan);
        const Recording r = PlayAndRecord(1, 1);
        UnloadPlayer(channels, 1);
        ASSERT_GT(r.left.size(), 3u * kRecordRate / 2);
        if (c.volume == 0) {
            EXPECT_LT(Peak(r.left), 1e-4);
            EXPECT_LT(Peak(r.right), 1e-4);
            continue;
        }
        const auto left = MiddleSecond(r.left, r);
        const auto right = MiddleSecond(r.right, r);
        ASSERT_FALSE(left.empty()) << "less than a second of sound";
        EXPECT_NEAR(DominantHz(c.left > 0 ? left : right), 440, 2);
        EXPECT_NEAR(Amplitude(left, 440), c.left, 0.02);
        EXPECT_NEAR(Amplitude(right, 440), c.right, 0.02);
    }
}

// Eight slots, eight tones at amplitude 0.1: the mix holds each at its level.
TEST_F(RealSound, EightSlotsSoundTogether) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) Load(n, "slot" + std::to_string(n) + ".mp3");
    if (HasFatalFailure()) return;
    const Recording r = PlayAndRecord(1, kPlayerCount);
    const auto left = MiddleSecond(r.left, r);
    ASSERT_FALSE(left.empty());
    for (int n = 1; n <= kPlayerCount; ++n)
        EXPECT_NEAR(Amplitude(left, 190 + 140 * n), 0.1, 0.01) << "slot " << n;
}

// Each copy has a connection to the server of its own (and a PortAudio of
// its own): one copy's Quit leaves the other copies' streams playing.
TEST_F(RealSound, OneCopyQuittingLeavesTheOthersPlaying) {
    Load(1, "slot1.mp3");
    Load(2, "slot2.mp3");
    if (HasFatalFailure()) return;
    In_Module* second = channels.Players[2].InModule;
    StartRecording();
    ASSERT_TRUE(PlayPlayer(channels, 2));
    ASSERT_TRUE(WaitUntil([&] { return second->GetOutputTime() > 200; }, 1s));
    UnloadPlayer(channels, 1);
    const int before = second->GetOutputTime();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(second->GetOutputTime() - before, 250) << "the stream stopped";
    ASSERT_TRUE(WaitForSongEnd(windows[1], 3s));
    const Recording r = StopRecording();
    const auto left = MiddleSecond(r.left, r);
    ASSERT_FALSE(left.empty());
    EXPECT_NEAR(Amplitude(left, 470), 0.1, 0.01);
}

// Each sample format the output takes, played straight into out_ds: a 440 Hz
// tone at amplitude 0.5 comes out at its level.
TEST_F(RealSound, EverySampleFormatSounds) {
    Library library(PluginPath("out_ds.dll"));
    Out_Module* out = library.OutModule();
    ASSERT_NE(out, nullptr);
    out->Init();
    for (const int bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(testing::Message() << bits << "-bit");
        const int rate = 44100, bytes = bits / 8;
        std::vector<char> pcm;
        for (int i = 0; i < rate * 3 / 2; ++i) {
            const double v = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate);
            std::uint32_t word;
            if (bits == 8) word = static_cast<std::uint32_t>(std::lround(128 + v * 127));
            else word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * ((1u << (bits - 1)) - 1))));
            for (int channel = 0; channel < 2; ++channel)
                for (int b = 0; b < bytes; ++b) pcm.push_back(static_cast<char>(word >> (8 * b)));
        }
        StartRecording();
        ASSERT_GE(out->Open(rate, 2, bits, -1, -1), 0);
        ASSERT_EQ(out->Write(pcm.data(), static_cast<int>(pcm.size())), 0);
        ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 3s));
        out->Close();
        const Recording r = StopRecording();
        const auto left = MiddleSecond(r.left, r);
        ASSERT_FALSE(left.empty()) << "less than a second of sound";
        EXPECT_NEAR(DominantHz(left), 440, 2);
        EXPECT_NEAR(Amplitude(left, 440), 0.5, 0.02);
        EXPECT_NEAR(Amplitude(MiddleSecond(r.right, r), 440), 0.5, 0.02);
    }
    out->Quit();
}

// The output time is the time of what is heard: at each onset heard, the
// time reported is the onset's place in the song (the server holds half a
// second; counting what it took would run that far ahead). It turns non-zero
// when the first sound is heard, not later.
TEST_F(RealSound, OutputTimeIsWhatIsHeard) {
    Load(1, "markers.mp3");
    if (HasFatalFailure()) return;
    In_Module* in = channels.Players[1].InModule;
    LiveRecorder recorder(sink + ".monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s)) << "parec records nothing";
    std::vector<std::pair<Clock::time_point, int>> reported;
    const auto start = Clock::now();
    ASSERT_TRUE(PlayPlayer(channels, 1));
    Clock::time_point firstNonZero{};
    MSG msg;
    while (!PeekMessage(&msg, windows[0], kSongEndMessage, kSongEndMessage, PM_REMOVE)) {
        const int ms = in->GetOutputTime();
        if (ms > 0 && firstNonZero == Clock::time_point{}) firstNonZero = Clock::now();
        reported.emplace_back(Clock::now(), ms);
        ASSERT_LT(Seconds(Clock::now() - start), 6) << "no end message";
        std::this_thread::sleep_for(1ms);
    }
    recorder.Stop();
    const auto edges = LiveRecorder::FindEdges(recorder.Get(), 100);
    ASSERT_EQ(edges.starts.size(), 6u);
    // Measured against the first onset heard rather than the Play: how long
    // the server takes to sound is not the output's to say, and a loaded
    // machine stretches it.
    EXPECT_LT(Seconds(firstNonZero - edges.starts[0]), 0.05)
        << "the time stayed 0 after the sound was heard";
    for (std::size_t k = 1; k < edges.starts.size(); ++k) {
        int at = 0;
        for (const auto& [when, ms] : reported)
            if (when <= edges.starts[k]) at = ms;
        // The recorder's stamps are good to about 10 ms; a loaded machine
        // delays them further.
        EXPECT_NEAR(at, 500 * static_cast<int>(k), 80) << "onset " << k;
    }
}

// As heard: the end message comes once the sound has stopped; a pause
// silences the sound at once and the song resumes where it was, nothing
// skipped and nothing played twice.
TEST_F(RealSound, PauseAndEndAsHeard) {
    Load(1, "short.mp3");
    if (HasFatalFailure()) return;
    In_Module* in = channels.Players[1].InModule;
    LiveRecorder recorder(sink + ".monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s)) << "parec records nothing";
    ASSERT_TRUE(PlayPlayer(channels, 1));
    ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() >= 600; }, 2s));
    in->Pause();
    const auto pausedAt = Clock::now();
    std::this_thread::sleep_for(500ms);
    in->UnPause();
    ASSERT_TRUE(WaitForSongEnd(windows[0], 3s));
    const auto endedAt = Clock::now();
    std::this_thread::sleep_for(200ms);
    recorder.Stop();

    const auto take = recorder.Get();
    // Quiet shorter than 0.2 s is not the pause: a busy machine may make the
    // sound server run dry for a moment.
    const auto edges = LiveRecorder::FindEdges(take, 200);
    ASSERT_EQ(edges.starts.size(), 2u) << "the sound did not stop exactly once at the pause";
    ASSERT_EQ(edges.stops.size(), 2u);
    // The recorder hears everything about 10 ms late.
    EXPECT_LT(Seconds(edges.stops[0] - pausedAt), 0.1) << "the pause is heard late";
    EXPECT_GT(Seconds(endedAt - edges.stops[1]), -0.02) << "the end came while the song still sounded";
    EXPECT_LT(Seconds(endedAt - edges.stops[1]), 0.3);
    const double heard = LiveRecorder::ToneSeconds(take);
    // A pause keeps what the server holds: nothing is lost or played twice.
    EXPECT_NEAR(heard, 1.5, 0.06) << "audio skipped or repeated around the pause";
}

// Each slot is remembered on its own by the server in use (PulseAudio's
// stream restore, PipeWire's WirePlumber): slot 1 turned down in the mixer
// leaves slot 2's next song at full volume, and slot 1's next one where the
// user left it.
TEST_F(RealSound, EachSlotIsRememberedOnItsOwn) {
    // PulseAudio remembers only with its restore module (ours is bare);
    // PipeWire has no such module and remembers anyway.
    Shell("pactl load-module module-stream-restore >/dev/null 2>&1");
    const std::string names[2] = {"Orvalo \u2014 Player 1", "Orvalo \u2014 Player 2"};
    const auto volume = [&](int n) {
        const std::string block = SinkInput(names[n - 1]);
        const std::size_t at = block.find("\n\tVolume:");
        return at == std::string::npos ? std::string() : block.substr(at + 2, block.find('\n', at + 1) - at - 2);
    };
    const auto play = [&](int n) {
        Load(n, "short.mp3");
        ASSERT_TRUE(PlayPlayer(channels, n));
        ASSERT_TRUE(WaitUntil([&] { return !SinkInput(names[n - 1]).empty(); }, 3s)) << names[n - 1];
    };
    const auto setVolume = [&](int n, const char* percent) {
        const std::string block = SinkInput(names[n - 1]);
        const std::string index = block.substr(12, block.find('\n') - 12);
        Shell("pactl set-sink-input-volume " + index + " " + percent);
    };
    const auto unload = [&](int n) {
        UnloadPlayer(channels, n);
        ASSERT_TRUE(WaitUntil([&] { return SinkInput(names[n - 1]).empty(); }, 3s));
    };
    play(1);
    setVolume(1, "30%");
    ASSERT_TRUE(WaitUntil([&] { return volume(1).find(" 30% ") != std::string::npos; }, 2s)) << volume(1);
    std::this_thread::sleep_for(300ms);  // the server stores it
    unload(1);
    play(2);
    play(1);
    EXPECT_NE(volume(2).find(" 100% "), std::string::npos) << "slot 2 took slot 1's volume: " << volume(2);
    EXPECT_NE(volume(1).find(" 30% "), std::string::npos) << "slot 1 forgot its own volume: " << volume(1);
    // Left as it was found, for the tests after this one.
    setVolume(1, "100%");
    std::this_thread::sleep_for(300ms);
    unload(1);
    unload(2);
}

// pipewire restarted under a playing song, with pipewire-pulse left running
// (what restarting the user's pipewire service does): the song goes on within
// 3 s every time. pipewire-pulse may never answer a stream asked for just as
// pipewire starts, and answers no other client meanwhile: a Stop then leaves
// it answering at once, and the next song plays. Only on PipeWire.
TEST(PipeWire, RestartedUnderASongTheSongGoesOnEveryTime) {
    const char* restart = std::getenv("ORVALO_PIPEWIRE_RESTART");
    if (!restart) GTEST_SKIP() << "the tests run on PulseAudio";
    Library library{PluginPath("out_ds.dll")};
    Out_Module* out = library.OutModule();
    ASSERT_NE(out, nullptr);
    out->Init();
    const auto song = Tone(20000);
    const auto play = [&](std::stop_token stop) { WriteAll(out, song, stop); };
    const auto seconds = [](auto call) {
        const auto start = Clock::now();
        call();
        return Seconds(Clock::now() - start);
    };
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    {
        std::jthread writer(play);
        ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 500; }, 3s));
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE(testing::Message() << "restart " << n);
            ASSERT_EQ(std::system(restart), 0);
            const int at = out->GetOutputTime();
            const double back = seconds([&] { WaitUntil([&] { return out->GetOutputTime() >= at + 300; }, 6s); });
            std::printf("restart %d: the time went on %.2f s later\n", n, back);
            EXPECT_LT(back, 3.3) << "the song stood still at " << at << " ms";
        }
        ASSERT_EQ(std::system(restart), 0);
        out->Close();
    }
    const double answered = seconds([] { Shell("timeout 20 pactl info"); });
    std::printf("pactl info answered %.2f s after a Stop during a restart\n", answered);
    EXPECT_LT(answered, 3) << "the server answered nobody after the Stop";
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    {
        std::jthread writer(play);
        EXPECT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 500; }, 4s)) << "the next song is not heard";
        out->Close();
    }
    out->Quit();
}

// A private sound server, killed mid-song: the song plays on in silence, in
// real time, to its end message. The next Play finds a new server.
TEST_F(RealSound, SongOutlivesItsSoundServer) {
    auto server = std::make_unique<PrivatePulse>();
    ASSERT_TRUE(server->Start()) << "the private PulseAudio did not start";
    server->UseForStreams();
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        if (channels.Loaded[1]) UnloadPlayer(channels, 1);
        server.reset();
    }};

    Load(1, "cbr.mp3");
    if (HasFatalFailure()) return;
    In_Module* in = channels.Players[1].InModule;
    {
        ASSERT_TRUE(PlayPlayer(channels, 1));
        ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() >= 700; }, 2s));
        server->Kill();
        const auto killedAt = Clock::now();
        const int atKill = in->GetOutputTime();
        std::this_thread::sleep_for(1s);
        EXPECT_NEAR(in->GetOutputTime() - atKill, 1000, 150) << "time stopped with the server";
        EXPECT_GT(channels.Players[1].OutModule->IsPlaying(), 0);
        ASSERT_TRUE(WaitForSongEnd(windows[0], 3s)) << "no end message";
        EXPECT_NEAR(Seconds(Clock::now() - killedAt) * 1000, 3000 - atKill, 250);
        EXPECT_NEAR(in->GetOutputTime(), 3000, 30);

        // With no server, Play falls back at once; with a new one, it sounds.
        ASSERT_TRUE(PlayPlayer(channels, 1));
        ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() >= 300; }, 2s));
        StopPlayer(channels, 1);
        ASSERT_TRUE(server->Start());
        sink = "out";
        LiveRecorder recorder("out.monitor");
        ASSERT_TRUE(recorder.WaitStarted(5s));
        ASSERT_TRUE(PlayPlayer(channels, 1));
        ASSERT_TRUE(WaitUntil([&] { return in->GetOutputTime() >= 500; }, 2s));
        recorder.Stop();
        // A server just started may stutter at first; the song is heard.
        EXPECT_GE(LiveRecorder::FindEdges(recorder.Get()).starts.size(), 1u) << "the new server hears nothing";
    }
}

}  // namespace
