// out_ds on PortAudio's device, the way it plays without a sound server of
// its own: here ALSA's default device is made to reach a private server
// (through ALSA's pulse plug-in, named in an ALSA configuration of the
// test's own) while the output's own client finds none (PULSE_SERVER names a
// socket that does not exist). Killing that server loses the device as a
// pulled plug would.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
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

class LostDevice : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<PrivatePulse>();
        ASSERT_TRUE(server->Start()) << "the private PulseAudio did not start";
        // ALSA's own configuration, then a default device that is the pulse
        // plug-in on this server. Read when PortAudio first probes (Init).
        const std::string config = std::string(std::getenv("TMPDIR")) + "/device.conf";
        std::ofstream(config) << "pcm.!default { type pulse server \"" << server->Server() << "\" }\n"
                              << "ctl.!default { type pulse server \"" << server->Server() << "\" }\n";
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config).c_str(), 1);
        ASSERT_NE(out, nullptr);
        out->Init();
    }
    void TearDown() override {
        if (out) out->Quit();
        server.reset();
    }

    void WriteAll(const std::vector<char>& pcm) { plugintest::WriteAll(out, pcm); }

    // Opens a song on the device of `slot` and plays what fits of a second
    // of tone, until 100 ms of it are heard.
    void PlayOnTheDevice(Out_Module* slot) {
        ASSERT_GE(slot->Open(44100, 2, 16, -1, -1), 0);
        ASSERT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 3s)) << "the song is not on the device";
        const auto song = Tone(1000);
        const int room = std::min<int>(slot->CanWrite(), static_cast<int>(song.size())) / 4 * 4;
        ASSERT_EQ(slot->Write(const_cast<char*>(song.data()), room), 0);
        ASSERT_TRUE(WaitUntil([&] { return slot->GetOutputTime() >= 100; }, 3s));
    }

    std::unique_ptr<PrivatePulse> server;
    Library library{PluginPath("out_ds.dll")};
    Out_Module* out = library.OutModule();
};

// The device's server is killed and started again, or hangs and goes on: the
// null sink carries the song meanwhile, no call into the output waits for the
// device (PortAudio blocks closing or opening a stream on a hung server), the
// device is tried again, and once it opens the song is heard on it again, from
// the first frame not heard, to its end: the rest of it, once. A song paused
// and resumed while the server hangs does the same: neither call waits for
// the device it closes or opens.
enum class Outage { Killed, Hung, HungPausedResumed };

class LostDeviceOutage : public LostDevice, public ::testing::WithParamInterface<Outage> {};

TEST_P(LostDeviceOutage, ComesBackAndTakesTheSongAgain) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    ASSERT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 3s)) << "the song is not on the device";
    const auto song = Tone(6000);
    std::jthread writer([&] { WriteAll(song); });  // joined as the test ends, however it ends
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 1000; }, 3s));
    double longestMs = 0;
    const auto timed = [&](auto call) {
        const auto start = Clock::now();
        call();
        longestMs = std::max(longestMs, Seconds(Clock::now() - start) * 1000);
    };
    const auto callWhile = [&](std::chrono::milliseconds outage) {
        const auto end = Clock::now() + outage;
        while (Clock::now() < end) {
            timed([&] {
                out->GetOutputTime();
                out->IsPlaying();
            });
            std::this_thread::sleep_for(20ms);
        }
    };
    if (GetParam() == Outage::Killed) {
        server->Kill();
        callWhile(1500ms);
        ASSERT_TRUE(server->Start());
    } else {
        // Goes on by the clock, so that a call that waits for it is seen
        // waiting rather than waiting for ever.
        server->Hang();
        std::thread goOn([&] {
            std::this_thread::sleep_for(2500ms);
            server->GoOn();
        });
        if (GetParam() == Outage::HungPausedResumed) {
            timed([&] { out->Pause(1); });
            callWhile(300ms);
            timed([&] { out->Pause(0); });
        }
        callWhile(GetParam() == Outage::Hung ? 2500ms : 2000ms);
        goOn.join();
    }
    const int restartedAt = out->GetOutputTime();
    LiveRecorder recorder("out.monitor", server->Server());
    ASSERT_TRUE(recorder.WaitStarted(5s));
    int most = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            most = std::max(most, server->PlayingStreams());
            return out->IsPlaying() == 0;
        },
        8s))
        << "the song did not end";
    EXPECT_EQ(out->GetOutputTime(), 6000);
    std::this_thread::sleep_for(300ms);
    recorder.Stop();
    const double left = (6000 - restartedAt) / 1000.0, heard = LiveRecorder::ToneSeconds(recorder.Get());
    std::printf("longest call during the outage %.1f ms; %.2f s of the song left after it, %.2f s of it heard\n",
                longestMs, left, heard);
    EXPECT_LT(longestMs, 200) << "a call waited for the device";
    EXPECT_EQ(most, 1);
    // Tried at most a second apart, and a device takes a while to start.
    EXPECT_GT(heard, left - 1.5) << "the device came back late, or not at all";
    EXPECT_LT(heard, left + 0.1);
    out->Close();
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 2s)) << "a stream is left behind";
}

INSTANTIATE_TEST_SUITE_P(Outages, LostDeviceOutage,
                         ::testing::Values(Outage::Killed, Outage::Hung, Outage::HungPausedResumed),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                             switch (info.param) {
                             case Outage::Killed: return "ServerKilled";
                             case Outage::Hung: return "ServerHung";
                             case Outage::HungPausedResumed: return "ServerHungPausedResumed";
                             }
                             return "";
                         });

// Ending a song while its device's server hangs does not wait for the device;
// the stream is gone from the server once it goes on, and the next song plays.
TEST_F(LostDevice, CloseWhileTheServerHangsWaitsForNothing) {
    ASSERT_NO_FATAL_FAILURE(PlayOnTheDevice(out));
    server->Hang();
    std::thread goOn([&] {
        std::this_thread::sleep_for(1000ms);
        server->GoOn();
    });
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    out->Close();
    const double closeMs = Seconds(Clock::now() - start) * 1000;
    goOn.join();
    std::printf("Close took %.1f ms with the server hung\n", closeMs);
    EXPECT_LT(closeMs, 200) << "Close waited for the device";
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 3s)) << "a stream is left behind";
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0) << "the next song found no device";
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 3s)) << "the next song is not on the device";
    out->Close();
}

// Whether the library at `path` is loaded. Asking unloads what no longer
// holds itself loaded: each dlclose sweeps every library nobody uses.
bool Loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

// A stream's close that hangs (here, its server hangs) holds up neither Quit
// nor the slot: Quit comes back within its bound, the copy can be freed and
// loaded again at once and plays (on no device while the close hangs), and
// the copy, kept loaded meanwhile, is unloaded once the close is done.
TEST_F(LostDevice, QuitWhileACloseHangsLeavesItToFinish) {
    const std::string copy = std::string(std::getenv("TMPDIR")) + "/lingering_out_ds.dll";
    std::filesystem::copy_file(PluginPath("out_ds.dll"), copy, std::filesystem::copy_options::overwrite_existing);
    auto own = std::make_unique<Library>(copy);
    Out_Module* slot = own->OutModule();
    ASSERT_NE(slot, nullptr);
    slot->Init();
    ASSERT_NO_FATAL_FAILURE(PlayOnTheDevice(slot));

    server->Hang();
    // Goes on by itself at the latest after 3 s, so that a Quit that waits
    // for the close is seen waiting rather than waiting for ever.
    std::mutex goOnMutex;
    std::condition_variable goOnNow;
    bool released = false;
    const auto release = [&] {
        std::lock_guard lock(goOnMutex);
        released = true;
        goOnNow.notify_all();
    };
    std::jthread goOn([&] {
        std::unique_lock lock(goOnMutex);
        goOnNow.wait_for(lock, 3s, [&] { return released; });
        server->GoOn();
    });
    std::this_thread::sleep_for(100ms);
    const auto timed = [](auto call) {
        const auto start = Clock::now();
        call();
        return Seconds(Clock::now() - start) * 1000;
    };
    const double quitMs = timed([&] { slot->Quit(); });
    own.reset();
    EXPECT_TRUE(Loaded(copy)) << "the copy was unloaded under the thread closing its stream";

    // The slot loads it again and plays at once.
    own = std::make_unique<Library>(copy);
    slot = own->OutModule();
    ASSERT_NE(slot, nullptr);
    int opened = -1;
    const double againMs = timed([&] {
        slot->Init();
        opened = slot->Open(44100, 2, 16, -1, -1);
        slot->Close();
        slot->Quit();
    });
    own.reset();
    std::printf("Quit took %.1f ms with the close hung; loaded again, Init to Quit %.1f ms\n", quitMs, againMs);
    EXPECT_LT(quitMs, 400) << "Quit waited for the close";
    EXPECT_GE(opened, 0) << "the copy loaded again found no output";
    EXPECT_LT(againMs, 400) << "the copy loaded again waited for the close";
    EXPECT_TRUE(Loaded(copy)) << "the copy was unloaded under the thread closing its stream";

    release();
    goOn.join();
    EXPECT_TRUE(WaitUntil([&] { return !Loaded(copy); }, 5s)) << "the copy stayed loaded after its close was done";
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 0; }, 3s)) << "a stream is left behind";
}

}  // namespace

namespace {

// A pause closes the device and a resume opens it anew, on a server that
// answers: the song goes on on the device from the first frame not heard,
// nothing skipped and nothing played twice, resumed at once or a while later.
class PauseOnTheDevice : public LostDevice, public ::testing::WithParamInterface<int> {};

TEST_P(PauseOnTheDevice, ResumesWhereItWas) {
    ASSERT_GE(out->Open(44100, 2, 16, -1, -1), 0);
    ASSERT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 3s)) << "the song is not on the device";
    const auto song = Tone(3000);
    std::jthread writer([&] { WriteAll(song); });  // joined as the test ends, however it ends
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() >= 1000; }, 3s));
    LiveRecorder recorder("out.monitor", server->Server());
    ASSERT_TRUE(recorder.WaitStarted(5s));
    out->Pause(1);
    const int pausedAt = out->GetOutputTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    const auto start = Clock::now();
    out->Pause(0);
    const double resumeMs = Seconds(Clock::now() - start) * 1000;
    ASSERT_TRUE(WaitUntil([&] { return out->IsPlaying() == 0; }, 5s)) << "the song did not end";
    EXPECT_EQ(out->GetOutputTime(), 3000);
    std::this_thread::sleep_for(300ms);
    recorder.Stop();
    const double left = (3000 - pausedAt) / 1000.0, heard = LiveRecorder::ToneSeconds(recorder.Get());
    std::printf("resumed in %.1f ms; %.2f s of the song left at the pause, %.2f s heard after it\n", resumeMs, left,
                heard);
    EXPECT_EQ(server->PlayingStreams(), 1) << "the device was not opened anew, or twice";
    // What the device held when it was closed may still sound (the server
    // behind ALSA's plug-in plays what it was given) and is heard again on
    // resuming: up to the device's latency more.
    EXPECT_GT(heard, left - 0.05) << "audio skipped around the pause";
    EXPECT_LT(heard, left + 0.25) << "audio repeated around the pause";
}

INSTANTIATE_TEST_SUITE_P(ResumedAfter, PauseOnTheDevice, ::testing::Values(0, 400),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

}  // namespace
