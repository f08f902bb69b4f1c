// out_ds: the output plug-in, fed from a lock-free ring by the input plug-in's
// thread. One Output per loaded copy (Module.cpp hands it the module record's
// calls); the copy shares nothing with other copies.
//
// Where the song goes, one consumer at a time, each in a file of its own:
// - ServerClient.cpp, on Linux: a client of the sound server (PulseAudio, or
//   PipeWire's PulseAudio service) through libpulse, with a main loop thread
//   and a connection from Init to Quit. The server holds half a second of the
//   song and plays it through a sink that renders only 15 ms ahead, so a
//   pause (a cork) and a seek (a flush) are heard within that. Volume and pan
//   are applied here, gliding, and what the server holds is written again
//   with them: the stream's own volume on the server stays the user's, per
//   slot. A server that hangs keeps the
//   stream: time stands still until it goes on. A server that dies hands the
//   song to the null sink from the first frame not heard; the connection is
//   tried again, backing off, and once the server is back the song goes back
//   to it from the first frame the null sink had not taken.
// - Device.cpp: PortAudio's default device, without a sound server (and on
//   Windows). A device that stops taking audio hands the song to the null
//   sink, from the first frame not heard.
// - NullSink.cpp: no device at all. It consumes audio at the real-time rate,
//   so that time, pause, seeking and the end of a song behave as with sound.
// Output.cpp is the host's side: the queue's writing side, the written time,
// the gain and pause targets, the flush handed to the consumer, and the
// hand-over from one consumer to the next (StepBackTo: the frames taken but
// not heard go back in the queue).
//
// The output time is the time of the sound being heard (HeardTime.h): on the
// server, the stream's read position less the sink's latency as the server
// reports it, carried forward between reports for at most 300 ms; on a device
// or the null sink, every block taken is stamped with the moment its first
// frame reaches the ear, and a reading interpolates between those stamps.
//
// Threads and locks, once for all:
// - The host's GUI thread and the input plug-in's decode thread call the
//   public members; each takes mutex_ ("...Locked" members that are not the
//   server's expect it held). Nothing under it waits on the sound server or
//   on PortAudio's probe.
// - The consumer (PortAudio's callback, the null sink's thread, or the
//   server's main loop) alone moves the ring's read position, played_ and
//   the heard-time records; the host reads those through atomics and
//   seqlocks. The null sink's consumer side is also run by a host call that
//   reads the time, under nullMutex_.
// - The server's members run under the main loop's lock: its callbacks hold
//   it, and the host's calls take it only to hand a request over (ServeNow),
//   never to wait for the server. Between the two sides only atomics pass
//   (serverLost_, serverBack_, wantData_ ...): the host starts and stops the
//   null sink and PortAudio, the loop only raises those flags.
#pragma once

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dlfcn.h>
#include <errno.h>
#endif

#if defined(ORVALO_OUT_DS_PULSE)
#include <pulse/pulseaudio.h>
#endif

#include "HeardTime.h"
#include "Pcm.h"
#include "QuietProbe.h"
#include "RingBuffer.h"
#include "SlotIdentity.h"
#include "WinampModules.h"

namespace out_ds {


constexpr int kMinBufferMs = 2000;          // the queue the caller gets unless it asks for more
// The most it can ask for: half a minute of 8 channels of 32 bits at 384 kHz is
// 369 MB, and the room reported by CanWrite stays within an int.
constexpr int kMaxBufferMs = 30000;
constexpr double kRampSeconds = 0.01;       // volume and pan glide this long: no clicks
constexpr unsigned long kDeviceFrames = 256;
// The audio a PortAudio device holds, and so how late volume, pan and seeks
// are heard there. Less underruns on two busy cores: measured through
// PulseAudio's ALSA plug-in, 30 ms left gaps in a single song while the
// machine compiled, and 100 ms between 3 and 60 underruns among eight songs
// in 20 s; 200 ms none. A pause does not wait for it: pausing drops it.
constexpr double kDeviceLatencySeconds = 0.2;
// Audio the consumer took is kept in the queue this long after, so that a
// pause or a lost device can play it again from the first frame not yet heard.
constexpr int kKeptMs = 1000;
constexpr std::size_t kStagingFrames = 1024;
// Reading the time catches the null sink up, so its own ticks can be sparse.
constexpr auto kNullSinkPeriod = std::chrono::milliseconds(20);
// A running device calls back every few milliseconds; one silent for this long
// (five times what the device holds) has lost its device.
constexpr auto kStallTimeout = std::chrono::seconds(1);

#if defined(ORVALO_OUT_DS_PULSE)
// The stream's buffer on the server: what keeps the song playing while this
// process gets no CPU, or the server's sink catches up after it got none. It
// costs no delay (nothing the host asks for waits behind it) and must stay
// within kKeptMs. Refilled when kServerRequestSeconds of it is free. A
// quarter of a second ran dry now and then among eight songs with two busy
// loops on two cores.
constexpr double kServerBufferSeconds = 0.5;
// How far ahead of the ear the sink renders (the server is asked for it
// through the stream's target length less twice its request size). Volume,
// pause and seeks act on what has not been rendered yet.
constexpr double kServerSinkSeconds = 0.015;
constexpr double kServerRequestSeconds = (kServerBufferSeconds - kServerSinkSeconds) / 2;
// The server is asked where the stream is this often while it plays, and at
// once when anything moves it (it starts, is corked or flushed, runs dry or
// moves to another sink); between answers the time runs on with the clock for
// at most kCarryLimit, so that a server that stops answering (it hangs) stops
// the time within that. (libpulse's own automatic updates back off to 1.5 s
// apart, past that bound.) Each answer wakes the loop: 40 ms cost half of
// the loops' CPU.
constexpr auto kTimingPeriod = std::chrono::milliseconds(200);
constexpr auto kCarryLimit = std::chrono::milliseconds(300);
// PulseAudio gives a client no glide of a stream's volume, so the gain is
// applied here, gliding as on a device, and what the server holds but its sink
// has not rendered yet is written again with the new gain. The glide starts
// this far past the frames the sink has taken by the last report's reckoning
// (the write's way to the server, and the reckoning's error), so that the
// audio rendered before it and the audio written again meet at the same gain.
constexpr double kRegainMarginSeconds = 0.01;
// A lost connection is made again after this, the wait doubling up to
// kRetryMost while no server answers: a server back is heard within about
// kRetryMost of accepting clients.
constexpr auto kRetryFirst = std::chrono::milliseconds(50);
constexpr auto kRetryMost = std::chrono::milliseconds(400);
#endif

class Output {
public:
#if defined(_WIN32)
    // On Windows this runs under the loader's lock, where waiting for a
    // thread deadlocks: a copy initialised and never quit keeps itself loaded
    // (see Pin), so that this runs only as the process ends, with nothing
    // left to stop.
    ~Output() {
        if (nullSink_.joinable()) nullSink_.detach();
    }
#else
    ~Output() { Quit(); }
#endif

    // Connects to the sound server. PortAudio is made ready at once only
    // without one (its probing takes tens of milliseconds); else when a song
    // first falls back to it.
    void Init();

    void Quit();

    int Open(int rate, int channels, int bits, int bufferMs);

    void Close();

    int Write(const char* buffer, int length);

    int CanWrite();

    // An opened output plays: until the first Write it is starting, then
    // while audio is queued or still on its way to the ear.
    int IsPlaying();

    // Pausing on the server corks the stream, which keeps what it holds. A
    // device is closed instead: what it holds would play on for its whole
    // latency. The queue steps back to the first frame not yet heard, and the
    // song resumes there on a device opened anew (or the null sink, when
    // there is none any more).
    int Pause(int pause);

    void SetVolume(int volume);

    void SetPan(int pan);

    // A seqlock hands the consumer the position and time: it drops the queue
    // itself, as only the reader may move the read position.
    void Flush(int ms);

    int OutputTime();

    int WrittenTime();

private:
    enum class Device { Opened, None, Refused };

    // Past 24.8 days a time stays at the last one an int holds.
    static int ClampMs(std::int64_t ms);

    std::int64_t MsOf(std::uint64_t frames) const;

    std::uint64_t FramesIn(Clock::duration d) const;

    Heard HeardAt(Clock::time_point now) const;

    // PortAudio's probe takes 70-150 ms (a second for eight slots): without
    // a server at Init it runs on a thread of its own, holding no lock, and
    // only a song that needs the device waits for it.
#if defined(_WIN32)
    // A reference of the copy's own from Init to Quit: a host that frees it
    // without Quit leaves it loaded rather than waiting on its threads in
    // the destructor.
    void Pin() {
        if (!pin_)
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&Output::DeviceFinished), &pin_);
    }
    HMODULE pin_ = nullptr;
#else
    void Pin() {}
#endif
    void StartProbeLocked();

    // Whether a device can be tried without waiting for the probe.
    bool PortAudioReady() const;

    void InitLocked();

    void InitPortAudio();

    // PortAudio's default device, else the null sink.
    Device OpenDeviceOrNullSink();

    Device OpenDeviceLocked();

    void StartNullSinkLocked(Clock::time_point start);

    // Never restarted: PortAudio hangs starting a stream whose server died.
    void CloseStreamLocked();

    void CloseLocked();

    void StopNullSinkLocked();

    // A stream that finished by itself, stopped or stopped calling back has
    // lost its device (PortAudio tells nothing else when the sound server
    // dies). The null sink carries the song on from the first frame not yet
    // heard: the frames the device took but never played are played again,
    // silently, before the queue. The next Open tries the device again.
    //
    // The sound server's main loop hands a song over the same way, by a flag:
    // it has stepped the queue back already.
    void CheckDeviceLocked();

    // Closes the stream and takes back what it took but has not played by
    // now: its frames go back in the queue and their time comes off.
    void StopDeviceLocked(Clock::time_point now);

    // The consumer: puts the frames taken but not heard back in the queue
    // and marks the moment, so that the next consumer goes on from there.
    void StepBackTo(const Heard& heard, Clock::time_point now);

    void UpdateGainTargets();

    // When the first frame of this block is heard: PortAudio's DAC time when
    // it gives a plausible one, else the stream's nominal latency.
    static int DeviceCallback(const void*, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* self);

    static void DeviceFinished(void* self);

    // No device: consume what the device would have, on the wall clock.
    void NullSinkLoop();

    // Asking for the time or for room brings the null sink up to the moment
    // too, so that a starved sink thread makes nothing lag.
    void CatchUpNullSink();

    void CatchUpNullSinkLocked();

    // The consumer's side of Flush; false when there is nothing new.
    bool ApplyFlush();

    // The consumer side on a device's thread or the null sink's; output
    // is null for the null sink. Only whole frames count as played. heardAt:
    // when the block's first frame reaches the ear.
    void Render(float* output, unsigned long frames, Clock::time_point heardAt);

    void RecordBlock(Clock::time_point heardAt, std::uint64_t start, std::uint64_t frames);

    Heard HeardFromBlocks(Clock::time_point now) const;

#if defined(ORVALO_OUT_DS_PULSE)
    // ---- The sound server. Everything below named ...Locked or called from
    // a callback runs under the main loop's lock; the host's calls take it
    // only to hand a request over (ServeNow), and never wait for the server.

    static constexpr std::uint64_t kNoLimit = ServerAnchor::kNoLimit;

    void PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving);

    // The frames heard by now, after the last flush.
    Heard HeardOnServer(Clock::time_point now) const;

    // Open's part: the song goes to the server when a connection is up or
    // on its way; a connection that failed before is tried again, so that a
    // server that is back is used. False when there is no server: the caller
    // falls back at once. A connection that fails later hands the song to
    // the fallback from the main loop.
    bool OpenOnServer();

    bool ServerUp();

    // Close's part: the stream goes; the connection stays for the next song.
    void LeaveServer();

    // The host's side of a server that is back: the null sink stops, what
    // it took ahead of the clock goes back in the queue, and a stream on
    // the new connection plays on from there.
    void BackToServerLocked();

    // A host call's request (pause, flush, volume, new audio, played out)
    // done at once under the main loop's lock. Nothing in it waits.
    void ServeNow(bool park = false);

    // The client and its streams say which slot they are, as a music player.
    void MakeIdentity();

    bool StartServerClient();

    void StopServerClient();

    // A new connection, replacing one that failed. Never autospawns a server.
    void ConnectLocked();

    void DropContextLocked();

    static void OnContextState(pa_context* context, void* self);

    static void OnStreamState(pa_stream* stream, void* self);

    // The stream started, ran dry or went to another sink: where it is now.
    static void OnStreamMoved(pa_stream* stream, void* self);

    static void OnWriteRequest(pa_stream* stream, std::size_t, void* self);

    // Brings the server's side in line with what the host asked for: a
    // stream while there is audio, the flush, the cork, the volume, and as
    // much audio as the server has room for.
    void ServeLocked();

    static void Forget(pa_operation* operation);

    void CreateStreamLocked();

    static void ForgetCallbacks(pa_stream* stream);

    void DropStreamLocked();

    // A flush drops what the server holds; where the stream's positions of
    // the new audio begin is known from the server's next report.
    void FlushOnServerLocked();

    // As much of the queue as the server has room for, copied straight into
    // the shared memory blocks the server reads (as few and as large as it
    // gives: each block costs the server a message when it lets it go).
    void PushLocked();

    // Played out and ended: the stream goes, and the next Write opens one.
    void ParkLocked();

    // The stream failed, or the whole connection: what it took but did not
    // play goes back in the queue. On a live connection a new stream plays
    // it; else the song goes to the null sink.
    void LoseStreamLocked();

    // The song leaves the server for good; the host's next call starts the
    // fallback (the queue stands at the first frame not heard).
    void HandOverLocked();

    // Tries the connection again after the current wait, and doubles the wait.
    void RetryLocked();

    static void OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    void StartTimingLocked();

    static void OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    void RequestTimingLocked();

    // The server's report: its read position less what the sink holds (the
    // sink renders that far ahead of the ear), plus the report's transit.
    static void OnTiming(pa_stream* stream, int success, void* self);

    void TakeTimingLocked();

    // The gain each channel had from a frame on: gliding from `from` toward
    // `to` at the device's rate of change.
    struct GainRamp {
        std::uint64_t frame;
        float from[kMaxChannels];
        float to[kMaxChannels];
    };

    // One glide from frame on, already at the targets (a new stream or a flush).
    void ResetRampsLocked(std::uint64_t frame);

    float RampGain(const GainRamp& ramp, std::uint64_t frame, int channel) const;

    // The next bytes of the queue into block, with the gain of each frame.
    void CopyOutLocked(std::uint8_t* block, std::size_t bytes);

    // The host changed the volume or pan: the glide to it starts at the
    // first frame the sink will not have rendered when the server gets this,
    // and what the server holds from there is written again.
    void RegainLocked();

    // Under the main loop's lock.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* serverStream_ = nullptr;
    pa_time_event* timingTimer_ = nullptr;
    pa_time_event* retryTimer_ = nullptr;
    out_ds::SlotIdentity identity_;
    pa_proplist* properties_ = nullptr;
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool handedOver_ = false;      // the song left the server for the null sink; the connection is retried
    bool dropConnection_ = false;  // the retry replaces a live connection
    bool serverInUse_ = false;  // this song's audio goes to the server
    bool parked_ = false;       // played out; no stream until more audio comes
    bool corked_ = false;
    bool triggered_ = false;
    bool originKnown_ = true;
    std::int64_t originIndex_ = 0;   // a position in the stream, in bytes ...
    std::uint64_t originFrame_ = 0;  // ... and its frame after the flush
    std::uint32_t appliedGainSeq_ = 0;
    std::vector<GainRamp> ramps_;     // from the first frame a rewrite may reach on
    std::uint64_t sinkFrames_ = 0;    // what the sink renders ahead of the ear, last reported
    int timingRequests_ = 0;
    Clock::time_point askedAt_;  // the oldest request not answered, about
    ServerAnchor anchor_;

    // Under the host's mutex.
    bool onServer_ = false;

    // Between the host and the main loop.
    std::atomic<bool> serverTime_{false};      // the time comes from the anchor
    std::atomic<bool> streamHeld_{false};      // a stream is open on the server
    std::atomic<bool> wantData_{false};        // the loop waits for audio
    std::atomic<bool> serverLost_{false};      // the host starts the fallback
    std::atomic<bool> serverBack_{false};      // ... and takes the song back to the server
    std::atomic<bool> lostBeforeSound_{false};  // ... having sent nothing, and nobody listens
    std::atomic<Clock::rep> lostAt_{0};
    std::atomic<std::uint32_t> gainSeq_{0};
#endif

    std::mutex mutex_;
    bool initialised_ = false;  // PortAudio's; the prober's until joined
    std::thread prober_;
    std::atomic<bool> probed_{false};
    bool open_ = false;
    bool starting_ = false;  // opened, nothing written or flushed yet
    bool deviceClosedForPause_ = false;
    Format format_;
    PaStream* stream_ = nullptr;
    Clock::duration latency_{};
    std::unique_ptr<RingBuffer> ring_;
    std::uint64_t written_ = 0;  // bytes since Open or Flush
    std::int64_t writtenBaseMs_ = 0;
    std::int64_t lastReportedMs_ = 0;
    std::uint32_t lastReportedSeq_ = 0;
    int volume_ = 255;
    int pan_ = 0;

    // Shared with the consumer.
    std::atomic<bool> paused_{false};
    std::atomic<float> targetGain_[kMaxChannels]{1, 1, 1, 1, 1, 1, 1, 1};
    std::atomic<std::uint32_t> flushSeq_{0};
    std::atomic<std::uint64_t> flushPosition_{0};
    std::atomic<std::int64_t> flushMs_{0};
    std::atomic<std::uint32_t> appliedSeq_{0};
    std::atomic<std::uint64_t> played_{0};  // frames taken since Open or Flush
    std::atomic<std::int64_t> baseMs_{0};
    std::atomic<Clock::rep> audibleUntil_{0};  // when the last audio taken is heard
    std::atomic<bool> deviceLost_{false};
    std::atomic<Clock::rep> lastCallback_{0};
    BlockHistory blocks_;

    // The consumer's own.
    float gain_[kMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<std::uint8_t> staging_;

    std::thread nullSink_;
    std::atomic<bool> nullRunning_{false};
    std::mutex nullMutex_;  // the null sink's consumer side: its thread or a time reading
    Clock::time_point nullStart_;
    std::uint64_t nullRendered_ = 0;
    std::condition_variable nullWake_;
    bool nullStop_ = false;
};

}  // namespace out_ds
