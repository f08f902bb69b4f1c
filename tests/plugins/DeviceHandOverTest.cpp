// The output's own Device taking a song handed over from a sound server that
// refused it, outside Open: the hand-over comes from a host call (here the
// first Write, as the decoder's thread makes it, with the output's lock), so
// it must open nothing on that thread. The device is ALSA's default, made to
// reach a private server (as in LostDeviceTest); a stand-in for the sound
// server's client takes the song at Open and reports it unreached at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Device.h"
#include "NullSink.h"
#include "Output.h"
#include "PcmFeed.h"
#include "SoundRecording.h"

namespace {

using namespace std::chrono_literals;
using out_ds::Backend;
using SteadyClock = std::chrono::steady_clock;

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A server connection that takes the song at Open and then finds it refused
// before a frame was sent (the server's socket refused the connection).
class RefusingServer final : public Backend {
public:
    RefusingServer(out_ds::Feed& feed, bool reached) : Backend(feed), reached_(reached) {}
    bool Init(bool) override { return reached_; }
    Start Begin(out_ds::Clock::time_point, bool opening) override {
        refused_ = false;
        return opening ? Start::Playing : Start::None;
    }
    out_ds::Clock::time_point End(out_ds::Clock::time_point now) override { return now; }
    void Close() override {}
    Health Check(out_ds::Clock::time_point) override {
        return std::exchange(refused_, true) ? Health::Fine : Health::Unreached;
    }

private:
    bool reached_;
    bool refused_ = false;
};

// probed: the server was not reached at Init, so the device was probed then.
class DeviceHandOver : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        server = std::make_unique<soundtest::PrivatePulse>();
        ASSERT_TRUE(server->Start()) << "the private PulseAudio did not start";
        const char* tmp = std::getenv("TMPDIR");
        const std::string config = std::string(tmp ? tmp : "/tmp") + "/device-hand-over.conf";
        std::ofstream(config) << "pcm.!default { type pulse server \"" << server->Server() << "\" }\n"
                              << "ctl.!default { type pulse server \"" << server->Server() << "\" }\n";
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + config).c_str(), 1);
        const bool probed = GetParam();
        output = std::make_unique<out_ds::Output>([probed](out_ds::Feed& feed) {
            out_ds::Backends backends;
            backends.push_back(std::make_unique<RefusingServer>(feed, /*reached=*/!probed));
            backends.push_back(std::make_unique<out_ds::Device>(feed));
            backends.push_back(std::make_unique<out_ds::NullSink>(feed));
            return backends;
        });
        output->Init();
        // The probe takes 70-150 ms.
        if (probed) std::this_thread::sleep_for(1s);
    }
    void TearDown() override {
        if (server) server->GoOn();
        if (output) output->Quit();
        output.reset();
        server.reset();
    }

    std::unique_ptr<soundtest::PrivatePulse> server;
    std::unique_ptr<out_ds::Output> output;
};

// The device's server hangs as the song is handed over: the Write that hands
// it over comes back at once (opening the device there would wait on the
// server), the null sink plays meanwhile, and once the server goes on the
// song is on the device, to its end.
TEST_P(DeviceHandOver, OpensNothingOnTheCallersThreadAndTheSongComesBack) {
    ASSERT_GE(output->Open(44100, 2, 16, -1), 0);
    const auto song = plugintest::Tone(5000);
    server->Hang();
    const auto start = SteadyClock::now();
    ASSERT_EQ(output->Write(song.data(), 44100 * 4 / 10), 0);
    const double handOverMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::size_t written = 44100 * 4 / 10;
    std::jthread writer([&](std::stop_token stop) {
        while (written < song.size() && !stop.stop_requested()) {
            const auto n = std::min<std::size_t>(song.size() - written, std::max(output->CanWrite(), 0)) / 4 * 4;
            if (n > 0 && output->Write(song.data() + written, static_cast<int>(n)) == 0) written += n;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(800ms);
    server->GoOn();
    EXPECT_LT(handOverMs, 150) << "the hand-over waited for the device";
    EXPECT_TRUE(WaitUntil([&] { return server->PlayingStreams() == 1; }, 4s))
        << "the song did not come back to the device";
    EXPECT_TRUE(WaitUntil([&] { return output->IsPlaying() == 0; }, 8s)) << "the song did not end";
    EXPECT_EQ(output->OutputTime(), 5000);
    writer.request_stop();
}

INSTANTIATE_TEST_SUITE_P(PortAudio, DeviceHandOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ProbedAtInit" : "NeverProbed";
                         });

}  // namespace
