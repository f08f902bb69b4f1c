// out_ds as a client of a sound server of the test's own: a server that
// hangs and goes on, streams that close once played out and come back, a
// writer that falls behind or is late at the start, volume heard at once and
// written again at a pace, the time at any rate.
// Needs PULSE_SERVER (parec and pactl are started against the test's own
// server through it).
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "LiveRecorder.h"
#include "PcmFeed.h"
#include "PluginTestSupport.h"
#include "SoundRecording.h"
#include "WinampIOPlugins.h"

// The plug-in's writes to the server pass through here (this executable
// exports the symbol, and the plug-in's libpulse is looked up after it): a
// write at an offset back is audio written again over what the server holds
// (one forward steps over what it keeps).
namespace serverwrites {
std::atomic<int> rewrites{0};
}  // namespace serverwrites

struct pa_stream;
extern "C" int pa_stream_write(pa_stream* stream, const void* data, std::size_t bytes, void (*free)(void*),
                               std::int64_t offset, int seek) {
    using Write = int (*)(pa_stream*, const void*, std::size_t, void (*)(void*), std::int64_t, int);
    static const auto real = [] {
        void* pulse = dlopen("libpulse.so.0", RTLD_NOW | RTLD_NOLOAD);
        return pulse ? reinterpret_cast<Write>(dlsym(pulse, "pa_stream_write")) : nullptr;
    }();
    if (offset < 0) ++serverwrites::rewrites;
    return real ? real(stream, data, bytes, free, offset, seek) : -1;
}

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

    void WriteAll(const std::vector<char>& pcm) { plugintest::WriteAll(out, pcm); }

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
    // The time runs on for at most 300 ms past the server's last word.
    std::this_thread::sleep_for(350ms);
    const int stoodAt = in->GetOutputTime();
    const auto hangStart = Clock::now();
    while (Clock::now() - hangStart < 1150ms) {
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

    std::printf("longest call while the server hung: %.2f ms; time moved %d ms in 1.15 s of it\n",
                longestDuringHang, stillAt - stoodAt);
    EXPECT_LT(longestDuringHang, 200) << "a call waited for the hung server";
    EXPECT_LT(stillAt - stoodAt, 100) << "the time ran on while nothing was heard";
    EXPECT_NEAR(LiveRecorder::ToneSeconds(recorder.Get()), 3.0, 0.1) << "audio lost or repeated around the hang";
}

// The server is killed mid-song and started again: the connection is tried
// until it answers, and the song is heard again on it from the first frame
// not taken, to its end, within about a second of the server's start.
TEST_F(SoundServer, RestartedServerGetsTheSongBack) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    const auto song = Tone(4000);
    std::jthread writer([&] { WriteAll(song); });  // joined as the test ends, however it ends
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 1000; }, 3s));
    server->Kill();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server->Start());
    const int restartedAt = out->GetOutputTime();
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    int most = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            most = std::max(most, server->PlayingStreams());
            return out->IsPlaying() == 0;
        },
        6s))
        << "the song did not end";
    EXPECT_EQ(out->GetOutputTime(), 4000);
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    const double left = (4000 - restartedAt) / 1000.0, heard = LiveRecorder::ToneSeconds(recorder.Get());
    std::printf("%.2f s of the song left at the restart, %.2f s of it heard\n", left, heard);
    EXPECT_EQ(most, 1);
    EXPECT_GT(heard, left - 1.0) << "the song came back late, or not at all";
    EXPECT_LT(heard, left + 0.1);
}

// libpulse gives up making a stream after 30 s of a hung server, and keeps
// the connection. Once the server goes on, one stream plays the song, and
// none is left once it has played out.
//
// The null sink keeps time by the wall clock: after 35 s stopped it renders
// the 35 s it missed as fast as it can, a song arriving then goes by in tens
// of milliseconds, and the recording keeps only part of that rush (6 to 22 s
// of the 35). A sound card's sink does not catch up so; the test's sink is
// suspended across the hang, so that it starts again from the moment it is
// resumed and plays the song in real time.
TEST_F(SoundServer, LongHangLeavesOneStream) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    const auto suspendSink = [&](bool suspend) {
        return Shell("pactl -s " + server->Server() + " suspend-sink out " + (suspend ? "1" : "0") + " 2>&1");
    };
    ASSERT_EQ(suspendSink(true), "");
    server->Hang();
    struct GoOn {
        PrivatePulse& server;
        ~GoOn() { server.GoOn(); }
    } goOn{*server};
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    const auto song = Tone(1000);
    ASSERT_EQ(out->Write(const_cast<char*>(song.data()), static_cast<int>(song.size())), 0);
    std::this_thread::sleep_for(35s);
    EXPECT_EQ(out->GetOutputTime(), 0) << "time ran while nothing was heard";
    server->GoOn();
    ASSERT_EQ(suspendSink(false), "");
    int most = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            most = std::max(most, server->PlayingStreams());
            return out->IsPlaying() == 0;
        },
        5s));
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 2s)) << "a stream was left behind";
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    out->Close();
    EXPECT_NEAR(LiveRecorder::ToneSeconds(recorder.Get()), 1.0, 0.05);
}

// Two slots' copies (in Player1/ and Player2/ as the console makes them) are
// two applications to the server, each with settings of its own: muting one
// in the mixer leaves the other's next stream audible.
TEST_F(SoundServer, SlotsAreTheirOwnToTheMixer) {
    Shell("pactl load-module module-stream-restore >/dev/null 2>&1");
    std::string pattern = platform::TempPath() + "orvaloXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    struct Remove {
        std::string dir;
        ~Remove() { fs::remove_all(dir); }
    } remove{pattern};
    std::unique_ptr<Library> slots[2];
    for (int n = 0; n < 2; ++n) {
        const fs::path folder = fs::path(pattern) / ("Player" + std::to_string(n + 1));
        fs::create_directory(folder);
        fs::copy_file(PluginPath("out_ds.dll"), folder / "out_ds.dll");
        slots[n] = std::make_unique<Library>((folder / "out_ds.dll").string());
        ASSERT_NE(slots[n]->OutModule(), nullptr);
        slots[n]->OutModule()->Init();
    }
    const std::string names[2] = {"Orvalo \u2014 Player 1", "Orvalo \u2014 Player 2"};
    const auto song = Tone(1500);
    const auto play = [&](int n) {
        Out_Module* slot = slots[n]->OutModule();
        ASSERT_GE(slot->Open(44100, 2, 16, -1, -1), 0);
        ASSERT_EQ(slot->Write(const_cast<char*>(song.data()), static_cast<int>(song.size())), 0);
        ASSERT_TRUE(WaitUntil([&] { return !SinkInput(names[n]).empty(); }, 2s)) << names[n] << " has no stream";
    };
    play(0);
    play(1);
    std::string restoreIds[2];
    for (int n = 0; n < 2; ++n) {
        const std::string stream = SinkInput(names[n]);
        // No role: PipeWire would remember every slot as that one role.
        EXPECT_EQ(Property(stream, "media.role"), "");
        EXPECT_EQ(Property(stream, "application.id"), "org.orvalo.Orvalo.player" + std::to_string(n + 1));
        EXPECT_EQ(Property(stream, "application.icon_name"), "org.orvalo.Orvalo");
        restoreIds[n] = Property(stream, "module-stream-restore.id");
        EXPECT_NE(stream.find("Mute: no"), std::string::npos);
    }
    EXPECT_FALSE(restoreIds[0].empty());
    EXPECT_NE(restoreIds[0], restoreIds[1]);

    // The user mutes slot 1 in the mixer; both songs end, both play again.
    const std::string first = SinkInput(names[0]);
    const std::string index = first.substr(12, first.find('\n') - 12);
    Shell("pactl set-sink-input-mute " + index + " 1");
    std::this_thread::sleep_for(200ms);
    for (auto& slot : slots) slot->OutModule()->Close();
    play(1);
    play(0);
    EXPECT_NE(SinkInput(names[1]).find("Mute: no"), std::string::npos) << "slot 2 took slot 1's mute";
    EXPECT_NE(SinkInput(names[0]).find("Mute: yes"), std::string::npos) << "slot 1 forgot its own mute";
    for (auto& slot : slots) {
        slot->OutModule()->Close();
        slot->OutModule()->Quit();
    }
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

// A volume change glides: no sample of a tone steps further from the one
// before it than the tone's own steepest step (a step of the level would), and
// it is heard within 50 ms of the call, for a cut, a rise and a drag of the
// volume bar (a step every 15 ms, faster than a glide lasts).
TEST_F(SoundServer, VolumeChangesGlideAndAreHeardAtOnce) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    WriteAll(Tone(3000));
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 700; }, 2s));
    const auto cut = Clock::now();
    out->SetVolume(0);
    std::this_thread::sleep_for(300ms);
    const auto rise = Clock::now();
    out->SetVolume(255);
    std::this_thread::sleep_for(300ms);
    for (int volume = 240; volume >= 0; volume -= 16) {
        out->SetVolume(volume);
        std::this_thread::sleep_for(15ms);
    }
    for (int volume = 16; volume <= 256; volume += 16) {
        out->SetVolume(std::min(volume, 255));
        std::this_thread::sleep_for(15ms);
    }
    const auto dragged = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    out->Close();

    const auto take = recorder.Get();
    const auto in = [&](std::size_t i, Clock::time_point from, Clock::time_point to) {
        return take.at[i] >= from && take.at[i] < to;
    };
    // The recorder hears the tone (0.5 at 440 Hz) at 48 kHz, about 10 ms late.
    const double toneStep = 0.5 * 2 * std::sin(std::numbers::pi * 440 / LiveRecorder::kRate);
    const auto late = 60ms;
    double biggestStep = 0, loudInCut = 0;
    std::optional<Clock::time_point> lastLoudAfterCut, firstLoudAfterRise;
    for (std::size_t i = 1; i < take.samples.size(); ++i) {
        const double x = std::abs(take.samples[i]);
        if (in(i, cut - 100ms, dragged + 200ms))
            biggestStep = std::max<double>(biggestStep, std::abs(take.samples[i] - take.samples[i - 1]));
        // The stamps jitter by a few milliseconds: the windows keep clear of
        // the next change.
        if (in(i, cut, cut + 200ms) && x > 0.25) lastLoudAfterCut = take.at[i];
        if (in(i, cut + late + 20ms, cut + 250ms)) loudInCut = std::max(loudInCut, x);
        if (in(i, rise, rise + 300ms) && x > 0.25 && !firstLoudAfterRise) firstLoudAfterRise = take.at[i];
    }
    ASSERT_TRUE(lastLoudAfterCut && firstLoudAfterRise) << "the tone was not heard around the changes";
    const double cutMs = Seconds(*lastLoudAfterCut - cut) * 1000;
    const double riseMs = Seconds(*firstLoudAfterRise - rise) * 1000;
    std::printf("half way down %.1f ms after SetVolume(0), up %.1f ms after SetVolume(255) "
                "(recorder ~10 ms late); steepest step %.4f, the tone's own %.4f\n",
                cutMs, riseMs, biggestStep, toneStep);
    EXPECT_LT(cutMs, 60);
    EXPECT_LT(riseMs, 60);
    EXPECT_LT(loudInCut, 0.01) << "SetVolume(0) left sound";
    EXPECT_LT(biggestStep, toneStep * 1.15) << "a volume change stepped: a click";
}

// A crossfade steps the volume every 10 ms: what the server holds is written
// again at most once per 40 ms or per request of the server's, each time
// gliding to the newest volume, which is heard (here silence) at the end.
TEST_F(SoundServer, VolumeStepsAreWrittenAgainAtAPace) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    const auto song = Tone(5000);
    std::jthread writer([&] { WriteAll(song); });
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 500; }, 3s));
    serverwrites::rewrites = 0;
    const auto start = Clock::now();
    constexpr int kSteps = 200;
    for (int i = 1; i <= kSteps; ++i) {
        out->SetVolume(255 - 255 * i / kSteps);
        std::this_thread::sleep_for(10ms);
    }
    const auto down = Clock::now();
    const int rewrites = serverwrites::rewrites.load();
    std::this_thread::sleep_for(300ms);
    recorder.Stop();
    out->Close();

    const double seconds = Seconds(down - start);
    const int allowed = static_cast<int>(seconds / 0.040 + seconds / 0.2) + 2;
    std::printf("%d volume steps in %.2f s written again %d times (at most %d)\n", kSteps, seconds, rewrites,
                allowed);
    EXPECT_GT(rewrites, 0);
    EXPECT_LE(rewrites, allowed) << "every volume step wrote the server's audio again";
    const auto take = recorder.Get();
    double loudAfter = 0;
    for (std::size_t i = 0; i < take.samples.size(); ++i)
        if (take.at[i] >= down + 80ms) loudAfter = std::max<double>(loudAfter, std::abs(take.samples[i]));
    EXPECT_LT(loudAfter, 0.01) << "the last volume (0) was not reached";
}

// A fade steps the volume every 10 ms on a steady course: the output writes
// it ahead along it, so what the server holds is written again only a few
// times, and the fade is heard as asked (about 10 to 80 ms late, recorder
// included), without a step, and standing where it ended short of silence.
TEST_F(SoundServer, AFadeIsWrittenAheadAlongItsCourse) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    const auto song = Tone(6000);
    std::jthread writer([&] { WriteAll(song); });
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 500; }, 3s));
    serverwrites::rewrites = 0;
    constexpr int kFrom = 255, kTo = 64, kSteps = 300;  // 3 s at 10 ms
    const auto start = Clock::now();
    for (int i = 1; i <= kSteps; ++i) {
        out->SetVolume(kFrom + (kTo - kFrom) * i / kSteps);
        std::this_thread::sleep_until(start + i * 10ms);
    }
    const auto end = Clock::now();
    std::this_thread::sleep_for(500ms);
    const int rewrites = serverwrites::rewrites.load();
    recorder.Stop();
    out->Close();

    std::printf("a 3-s fade written again %d times\n", rewrites);
    EXPECT_LE(rewrites, 15) << "the fade was not written ahead along its course";
    // The tone (0.5) at the volume asked at t.
    const auto asked = [&](Clock::time_point t) {
        const double done = std::clamp(Seconds(t - start) / Seconds(end - start), 0.0, 1.0);
        return 0.5 * (kFrom + (kTo - kFrom) * done) / 255;
    };
    const auto take = recorder.Get();
    const double toneStep = 0.5 * 2 * std::sin(std::numbers::pi * 440 / LiveRecorder::kRate);
    double biggestStep = 0, lowestAfter = 1;
    int windows = 0;
    for (auto from = start + 100ms; from + 20ms <= end + 500ms; from += 20ms) {
        double peak = 0;
        for (std::size_t i = 1; i < take.samples.size(); ++i)
            if (take.at[i] >= from && take.at[i] < from + 20ms) {
                peak = std::max<double>(peak, std::abs(take.samples[i]));
                biggestStep = std::max<double>(biggestStep, std::abs(take.samples[i] - take.samples[i - 1]));
            }
        ++windows;
        const auto mid = from + 10ms;
        if (from < end) {
            EXPECT_LE(peak, asked(mid - 100ms) + 0.01) << Seconds(from - start) << " s into the fade";
            EXPECT_GE(peak, asked(mid) - 0.01) << Seconds(from - start) << " s into the fade";
        } else {
            lowestAfter = std::min(lowestAfter, peak);
            if (from >= end + 150ms) {
                EXPECT_NEAR(peak, asked(end), 0.01) << Seconds(from - end) << " s after it";
            }
        }
    }
    EXPECT_GT(windows, 100);
    EXPECT_GE(lowestAfter, asked(end) - 0.5 * 0.02 - 0.01) << "the fade went on past its end";
    EXPECT_LT(biggestStep, toneStep * 1.15) << "the fade stepped";
}

// A decoder late at the start or after a seek: the song waits on the server
// until it holds the prebuffer (a stream started with the first block would
// run dry and click), and is then heard without a gap. IsPlaying is asked
// meanwhile, as the console asks it.
TEST_F(SoundServer, LateDecoderLeavesNoGap) {
    LiveRecorder recorder("out.monitor");
    ASSERT_TRUE(recorder.WaitStarted(5s));
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    const auto song = Tone(1500);
    const std::size_t block = 44100 / 10 * 4;  // 0.1 s
    const auto playLate = [&] {
        ASSERT_EQ(out->Write(const_cast<char*>(song.data()), static_cast<int>(block)), 0);
        for (int i = 0; i < 3; ++i) {
            out->IsPlaying();
            std::this_thread::sleep_for(50ms);
        }
        WriteAll(std::vector<char>(song.begin() + static_cast<std::ptrdiff_t>(block), song.end()));
    };
    playLate();
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 1000; }, 3s));
    const auto seek = Clock::now();
    out->Flush(0);
    playLate();
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 4s));
    std::this_thread::sleep_for(100ms);
    recorder.Stop();
    out->Close();

    const auto take = recorder.Get();
    const auto edges = LiveRecorder::FindEdges(take, 20);
    const auto startsBefore = std::count_if(edges.starts.begin(), edges.starts.end(),
                                            [&](Clock::time_point t) { return t < seek; });
    const auto startsAfter = static_cast<long>(edges.starts.size()) - startsBefore;
    std::printf("sound started %ld times before the seek, %ld after; %.2f s of tone heard\n",
                static_cast<long>(startsBefore), startsAfter, LiveRecorder::ToneSeconds(take));
    EXPECT_EQ(startsBefore, 1) << "the start ran dry";
    EXPECT_EQ(startsAfter, 1) << "the seek ran dry";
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
