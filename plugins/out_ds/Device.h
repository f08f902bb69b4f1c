// PortAudio's default output device: where there is no sound server (and on
// Windows). A device that stops taking audio hands the song to the null sink,
// from the first frame not heard; its stream is closed and the device tried
// again, backing off, on a thread of its own (the retrier): PortAudio may
// block closing, opening or starting a stream whose server hangs or died, and
// no host call but Open waits for that. A stream the retrier gets plays
// silence until the host takes it (Back, then Begin), which goes on from the
// first frame the null sink had not taken.
//
// Every stream the host lets go (a pause, the end of a song, a device lost)
// is detached from the song first and then closed by the retrier, which
// closes all it was given before it opens another. PortAudio is not
// thread-safe: this copy calls it from one thread at a time, the retrier
// while it runs and the host otherwise (the host opens a stream itself only
// at Open, after joining the retrier, and asks a stream it plays whether it
// is active only while no retrier runs). So a detached stream's callback
// never runs beside an attached one either.
//
// A host call waits for the retrier (the streams it closes, a try under way)
// at most kSettleWait: at Open the song then starts elsewhere and comes back
// once the retrier has the device; at Quit the rest of quitting (the
// retrier's end, the probe's, PortAudio's terminate) is left to a thread that
// keeps the copy loaded until it is done (KeepLoaded.h). Until then this copy
// uses no device: a song opened meanwhile plays on without one. (Open still
// waits for a probe under way: it takes up to a second with eight slots.)
#pragma once

#include <portaudio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// A lost device is tried again after this, the wait doubling up to
// kDeviceRetryMost: each try probes the device (tens of milliseconds).
constexpr auto kDeviceRetryFirst = std::chrono::milliseconds(100);
constexpr auto kDeviceRetryMost = std::chrono::milliseconds(1000);
// A resume waits this long for the retrier to open the device anew; a device
// not open by then is lost, and the song goes on without it until it is.
constexpr auto kResumeWait = std::chrono::milliseconds(100);
// The longest a host call (Open, Quit) waits for the retrier or the probe:
// closing a stream takes a few milliseconds, unless the driver or the server
// behind it hangs, which it may do for ever.
constexpr auto kSettleWait = std::chrono::milliseconds(250);

class Device final : public Backend {
public:
    explicit Device(Feed& feed) : Backend(feed) {}
#if defined(_WIN32)
    // Runs under the loader's lock (see Output): never wait for a thread.
    ~Device() override {
        if (prober_.joinable()) prober_.detach();
        if (retrier_.joinable()) retrier_.detach();
    }
#else
    ~Device() override { Quit(); }
#endif

    // PortAudio's probe takes 70-150 ms (a second for eight slots): on Linux
    // it runs on a thread of its own, holding no lock, and only a song that
    // needs the device waits for it. Windows has no server before it.
    bool Init(bool covered) override;
    // Waits at most kSettleWait; what is left then finishes on its own.
    void Quit() override;
    // A thread of its own still finishes the last Quit, using this object.
    bool Lingering() const override { return leftover_.load(std::memory_order_acquire); }
    // Opening waits for the probe, and for a try of a lost device under
    // way. A hand-over opens nothing on the caller's thread: it starts the
    // probe (if it never ran) and the retrier, and the song comes back to
    // the device once the retrier has it (Back).
    Start Begin(Clock::time_point at, bool opening) override;
    // A device lost is closed and tried again by the retrier from here on.
    Clock::time_point End(Clock::time_point now) override;
    // Stops trying the device again, without waiting for a try under way or
    // for the stream to close.
    void Close() override;
    Health Check(Clock::time_point now) override;
    bool Back() override { return ready_.load(std::memory_order_acquire); }
    Clock::duration Latency() const override { return latency_; }
    // Pausing closes the device: what it holds would play on for its whole
    // latency. The queue steps back to the first frame not yet heard, and
    // the song resumes there on a device opened anew by the retrier, waited
    // for up to kResumeWait.
    bool Paused(bool pause) override;
    // A device closed for a pause has no consumer to take it: take it here.
    void Flushed() override {
        if (!stream_) feed_.ApplyFlush();
    }
    std::string Describe(bool playing) override;
    // Where there is no sound server before it (Windows), the device is the
    // slot's choice: the system's output devices by name, the default first.
    // A song playing on another device goes on on the chosen one from the
    // first frame not heard (through the null sink while the retrier opens
    // it).
    std::vector<OutputPlace> Places() override;
    void Choose(const std::string& name) override;
    std::string Chosen() override;

private:
    void StartProbe();

    void InitLocked();

    void InitPortAudio();

    Start OpenDevice();

    // Opens and starts a stream on the default device; the callback renders
    // only while attached_.
    Start OpenStream(const Format& format, PaStream** stream, Clock::duration* latency, bool attached);

    // The callback takes nothing more once this returns.
    void Detach();

    // Lets the stream go, for the retrier to close, and takes back what it
    // took but has not played by now: its frames go back in the queue and
    // their time comes off. Never restarted: PortAudio hangs starting a
    // stream whose server died.
    void Release(Clock::time_point now);

    // The retrier's work: closing the streams let go, then tries, backing
    // off, until one gets a stream or StopRetry stops them.
    void Work();
    // With retryMutex_ held: the retrier takes up what was asked, started
    // anew if it had ended.
    void WakeRetrier(std::unique_lock<std::mutex>& lock);
    void CloseLater(PaStream* stream);
    // Tries the device for this song; `now`: the first try without a wait.
    void StartRetry(bool now);
    // Ends the retrier: waiting for it (and the streams it closes) only if
    // `wait`.
    void StopRetry(bool wait);
    // Waits up to `limit` for the retrier to end and the probe to be done;
    // true when both are.
    bool Settle(std::chrono::milliseconds limit);
    // The stream the retrier got goes on with the song.
    void TakePending();

    // When the first frame of this block is heard: PortAudio's DAC time when
    // it gives a plausible one, else the stream's nominal latency.
    static int Callback(const void*, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* self);

    static void Finished(void* self);

    bool initialised_ = false;  // PortAudio's; the prober's until probed_ (then read by the retrier too)
    std::thread prober_;
    std::atomic<bool> probed_{false};
    PaStream* stream_ = nullptr;
    bool closedForPause_ = false;
    Clock::duration latency_{};
    std::atomic<bool> lost_{false};
    bool lostSong_ = false;  // found lost: End closes it and tries again
    std::atomic<Clock::rep> lastCallback_{0};
    // The callback takes the song (else it plays silence): false while a
    // stream the retrier opened waits for the host.
    std::atomic<bool> attached_{false};
    std::atomic<bool> rendering_{false};  // the callback is taking a block
    std::atomic<int> streamChannels_{0};  // set before each stream starts

    std::thread retrier_;
    std::mutex retryMutex_;
    std::condition_variable retryWake_;   // the retrier has work
    std::condition_variable readyWake_;   // the retrier got a stream
    // Under retryMutex_:
    std::vector<PaStream*> closing_;      // let go, to be closed
    bool retryWanted_ = false;            // the song wants the device back
    bool retryNow_ = false;               // the next try does not wait
    bool retryStop_ = false;
    Format retryFormat_{};
    // The thread has ended (set under retryMutex_): joining waits for nothing.
    std::atomic<bool> retryDone_{true};
    std::condition_variable doneWake_;    // the retrier ended, or the probe
    // Quit was left to a thread of its own, which still runs.
    std::atomic<bool> leftover_{false};
    // The retrier's; the host's once ready_ (or after joining it).
    std::atomic<bool> ready_{false};      // pending_ is a running stream
    PaStream* pending_ = nullptr;
    Clock::duration pendingLatency_{};
    // The device the last stream was opened on (by the host or the retrier),
    // the output devices as the probe found them, and the one chosen ("" for
    // the default).
    std::mutex nameMutex_;
    std::string deviceName_;
    std::vector<std::string> devices_;
    std::string chosen_;
    bool moving_ = false;  // the song leaves its device for the chosen one
};

}  // namespace out_ds
