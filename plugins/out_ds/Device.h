// PortAudio's default output device: where there is no sound server (and on
// Windows). A device that stops taking audio hands the song to the null sink,
// from the first frame not heard.
#pragma once

#include <portaudio.h>

#include <thread>

#include "Backend.h"

namespace out_ds {

constexpr unsigned long kDeviceFrames = 256;
// The audio a PortAudio device holds, and so how late volume, pan and seeks
// are heard there. Less underruns on two busy cores: measured through
// PulseAudio's ALSA plug-in, 30 ms left gaps in a single song while the
// machine compiled, and 100 ms between 3 and 60 underruns among eight songs
// in 20 s; 200 ms none. A pause does not wait for it: pausing drops it.
constexpr double kDeviceLatencySeconds = 0.2;
// A running device calls back every few milliseconds; one silent for this long
// (five times what the device holds) has lost its device.
constexpr auto kStallTimeout = std::chrono::seconds(1);

class Device final : public Backend {
public:
    explicit Device(Feed& feed) : Backend(feed) {}
#if defined(_WIN32)
    // Runs under the loader's lock (see Output): never wait for a thread.
    ~Device() override {
        if (prober_.joinable()) prober_.detach();
    }
#else
    ~Device() override { Quit(); }
#endif

    // PortAudio's probe takes 70-150 ms (a second for eight slots): on Linux
    // it runs on a thread of its own, holding no lock, and only a song that
    // needs the device waits for it. Windows has no server before it.
    bool Init(bool covered) override;
    void Quit() override;
    // Opening waits for the probe; a hand-over does not (it starts it).
    Start Begin(Clock::time_point at, bool opening) override;
    Clock::time_point End(Clock::time_point now) override;
    void Close() override;
    Health Check(Clock::time_point now) override;
    Clock::duration Latency() const override { return latency_; }
    // Pausing closes the device: what it holds would play on for its whole
    // latency. The queue steps back to the first frame not yet heard, and
    // the song resumes there on a device opened anew.
    bool Paused(bool pause) override;
    // A device closed for a pause has no consumer to take it: take it here.
    void Flushed() override {
        if (!stream_) feed_.ApplyFlush();
    }

private:
    void StartProbe();

    // Whether a device can be tried without waiting for the probe.
    bool PortAudioReady() const;

    void InitLocked();

    void InitPortAudio();

    Start OpenDevice();

    // Never restarted: PortAudio hangs starting a stream whose server died.
    void CloseStream();

    // Closes the stream and takes back what it took but has not played by
    // now: its frames go back in the queue and their time comes off.
    void StopDevice(Clock::time_point now);

    // When the first frame of this block is heard: PortAudio's DAC time when
    // it gives a plausible one, else the stream's nominal latency.
    static int Callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* self);

    static void Finished(void* self);

    bool initialised_ = false;  // PortAudio's; the prober's until joined
    std::thread prober_;
    std::atomic<bool> probed_{false};
    PaStream* stream_ = nullptr;
    bool closedForPause_ = false;
    Clock::duration latency_{};
    std::atomic<bool> lost_{false};
    std::atomic<Clock::rep> lastCallback_{0};
};

}  // namespace out_ds
