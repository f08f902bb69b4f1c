// out_ds: the output plug-in, fed from a lock-free ring by the input plug-in's
// thread.
//
// On Linux it is a client of the sound server (PulseAudio, or PipeWire through
// its PulseAudio service) with libpulse: each loaded copy has a main loop
// thread and a connection of its own, and shares nothing with other copies.
// The server holds half a second of the song for the stream and plays it
// through a sink that renders only 15 ms ahead; volume and pan are the
// stream's volume on the server, so a pause (a cork), a seek (a flush) and a
// volume change are heard within that. Nothing the host calls ever waits on
// the server: the host's calls hand their requests to the main loop under its
// lock, which the loop thread holds only while it runs its own callbacks, and
// those never block. A server that hangs keeps the stream: time stands still
// until it goes on. A server that dies (the connection or the stream fails)
// hands the song to the null sink below, from the first frame not heard, and
// the next song reconnects.
//
// Without a sound server (and on Windows) it plays through PortAudio's default
// output device. A machine with no device at all gets a null sink instead,
// which consumes audio at the real-time rate, so that time, pause, seeking and
// the end of a song behave as with sound. A device that stops taking audio
// mid-song hands the song over to the null sink, from the first frame not yet
// heard.
//
// The output time is the time of the sound being heard: on the server, the
// stream's read position less the sink's latency as the server reports it
// every 40 ms, carried forward between reports; on a device, every block the
// consumer takes is stamped with the moment its first frame reaches the ear,
// and a reading interpolates between those stamps.
//
// Every member the host calls takes one mutex: the host's GUI thread and the
// input plug-in's decode thread both call in. The device callback and the
// null sink only touch the ring and atomics; the server's main loop takes
// the ring's consumer side under its own lock.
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
#include "RingBuffer.h"
#include "SlotIdentity.h"
#include "WinampModules.h"

namespace {

using out_ds::Clock;
using out_ds::Format;
using out_ds::kMaxChannels;
using out_ds::SampleAt;
using out_ds::Supported;
using namespace std::chrono_literals;
using out_ds::Block;
using out_ds::BlockHistory;
using out_ds::Heard;
using out_ds::RingBuffer;
using out_ds::ServerAnchor;

constexpr int kModuleId = 0x4f5256;         // ours, above the range kept for Winamp's own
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
// A lost connection is made again after this, the wait doubling up to
// kRetryMost while no server answers: a server back is heard within about
// kRetryMost of accepting clients.
constexpr auto kRetryFirst = std::chrono::milliseconds(50);
constexpr auto kRetryMost = std::chrono::milliseconds(400);
#endif

class QuietProbe {
public:
    QuietProbe() {
        Install(&QuietAlsa, &QuietJack);
        ShortenProgramName();
    }
    ~QuietProbe() { Install(nullptr, nullptr); }
    QuietProbe(const QuietProbe&) = delete;
    QuietProbe& operator=(const QuietProbe&) = delete;

private:
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    static void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
    static void QuietJack(const char*) {}

    // ".P." and a pid of up to seven digits and "." and a count leave this.
    static constexpr std::size_t kJackNameRoom = 16;

    // For good, and never given back: copies of this plug-in may probe at
    // once from several threads, and any of them may be unloaded while another
    // reads the name. The cut name is the process's from then on, reachable
    // through libc's own pointer; a later probe finds it short already.
    static void ShortenProgramName() {
#if defined(__linux__)
        const char* name = program_invocation_short_name;
        if (!name || std::strlen(name) <= kJackNameRoom) return;
        char* shortName = new char[kJackNameRoom + 1]{};
        std::memcpy(shortName, name, kJackNameRoom);
        program_invocation_short_name = shortName;
#endif
    }

    static void Install([[maybe_unused]] AlsaHandler alsaHandler,
                        [[maybe_unused]] JackHandler jackHandler) {
#if defined(__linux__)
        if (void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
            if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(
                    dlsym(alsa, "snd_lib_error_set_handler")))
                set(alsaHandler);
            dlclose(alsa);
        }
        if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
            for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
                if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(jack, name)))
                    set(jackHandler);
            dlclose(jack);
        }
#endif
    }
};

class Output {
public:
    ~Output() { Quit(); }

    // Connects to the sound server. PortAudio is made ready at once only
    // without one (its probing takes tens of milliseconds); else when a song
    // first falls back to it.
    void Init() {
        std::lock_guard lock(mutex_);
#if defined(ORVALO_OUT_DS_PULSE)
        if (!loop_) StartServerClient();
        if (ServerUp()) return;
#endif
        InitLocked();
    }

    void Quit() {
        std::lock_guard lock(mutex_);
        CloseLocked();
#if defined(ORVALO_OUT_DS_PULSE)
        StopServerClient();
#endif
        if (initialised_) Pa_Terminate();
        initialised_ = false;
    }

    int Open(int rate, int channels, int bits, int bufferMs) {
        std::lock_guard lock(mutex_);
        CloseLocked();
        const Format format{rate, channels, bits};
        if (!Supported(format)) return -1;

        if (bufferMs > kMaxBufferMs) return -1;
        format_ = format;
        bufferMs = std::max(bufferMs, kMinBufferMs);
        // In 64 bits: 384 kHz times a few seconds is past 32.
        const auto bytesFor = [&](int ms) {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(ms) /
                                            1000 * format.frameBytes());
        };
        try {
            ring_ = std::make_unique<RingBuffer>(bytesFor(bufferMs), bytesFor(kKeptMs));
            staging_.resize(kStagingFrames * format.frameBytes());
        } catch (const std::bad_alloc&) {
            ring_.reset();
            return -1;
        }
        paused_ = false;
        played_ = 0;
        baseMs_ = 0;
        flushSeq_ = 0;
        appliedSeq_ = 0;
        audibleUntil_ = 0;
        lastReportedMs_ = 0;
        lastReportedSeq_ = 0;
        written_ = 0;
        writtenBaseMs_ = 0;
        starting_ = true;
        deviceClosedForPause_ = false;
        UpdateGainTargets();
        for (int c = 0; c < kMaxChannels; ++c) gain_[c] = targetGain_[c];
        blocks_.Clear();

#if defined(ORVALO_OUT_DS_PULSE)
        if (OpenOnServer()) {
            open_ = true;
            return bufferMs + static_cast<int>(kServerBufferSeconds * 1000);
        }
#endif
        const Device device = OpenDeviceOrNullSink();
        if (device == Device::Refused) {
            ring_.reset();
            return -1;
        }
        open_ = true;
        return bufferMs + static_cast<int>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(latency_).count());
    }

    void Close() {
        std::lock_guard lock(mutex_);
        CloseLocked();
    }

    int Write(const char* buffer, int length) {
        std::lock_guard lock(mutex_);
        if (!open_ || length < 0) return 1;
        CheckDeviceLocked();
        const auto bytes = static_cast<std::size_t>(length);
        if (ring_->writable() < bytes) return 1;
        ring_->write(buffer, bytes);
        written_ += bytes;
        starting_ = false;
#if defined(ORVALO_OUT_DS_PULSE)
        // The main loop ran out of audio for the server, or has no stream:
        // hand it this at once rather than at its next request.
        if (wantData_.load()) ServeNow();
#endif
        return 0;
    }

    int CanWrite() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        CheckDeviceLocked();
        CatchUpNullSink();
        return static_cast<int>(ring_->writable());
    }

    // An opened output plays: until the first Write it is starting, then
    // while audio is queued or still on its way to the ear.
    int IsPlaying() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        CheckDeviceLocked();
        CatchUpNullSink();
        if (starting_ || ring_->readable() >= format_.frameBytes()) return 1;
#if defined(ORVALO_OUT_DS_PULSE)
        if (serverTime_.load()) {
            if (HeardAt(Clock::now()).frames < played_.load()) return 1;
            // Played out: the server's stream goes until more audio comes.
            if (streamHeld_.load()) ServeNow(/*park=*/true);
            return 0;
        }
#endif
        return Clock::now().time_since_epoch().count() < audibleUntil_.load() ? 1 : 0;
    }

    // Pausing on the server corks the stream, which keeps what it holds. A
    // device is closed instead: what it holds would play on for its whole
    // latency. The queue steps back to the first frame not yet heard, and the
    // song resumes there on a device opened anew (or the null sink, when
    // there is none any more).
    int Pause(int pause) {
        std::lock_guard lock(mutex_);
        const bool was = paused_.exchange(pause != 0);
        if (!open_ || was == (pause != 0)) return was ? 1 : 0;
        CheckDeviceLocked();
#if defined(ORVALO_OUT_DS_PULSE)
        if (onServer_) {
            ServeNow();
            return was ? 1 : 0;
        }
#endif
        if (pause && stream_) {
            StopDeviceLocked(Clock::now());
            deviceClosedForPause_ = true;
        } else if (!pause && deviceClosedForPause_) {
            deviceClosedForPause_ = false;
            if (OpenDeviceLocked() != Device::Opened) StartNullSinkLocked(Clock::now());
        }
        return was ? 1 : 0;
    }

    void SetVolume(int volume) {
        if (volume < 0) return;  // Winamp's "apply the current volume again"
        std::lock_guard lock(mutex_);
        volume_ = std::min(volume, 255);
        UpdateGainTargets();
    }

    void SetPan(int pan) {
        std::lock_guard lock(mutex_);
        pan_ = std::clamp(pan, -128, 128);
        UpdateGainTargets();
    }

    // A seqlock hands the consumer the position and time: it drops the queue
    // itself, as only the reader may move the read position.
    void Flush(int ms) {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        CheckDeviceLocked();
        const std::uint32_t seq = flushSeq_.load(std::memory_order_relaxed);
        flushSeq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        flushPosition_.store(ring_->writePosition(), std::memory_order_relaxed);
        flushMs_.store(ms, std::memory_order_relaxed);
        flushSeq_.store(seq + 2, std::memory_order_release);
        written_ = 0;
        writtenBaseMs_ = ms;
        starting_ = false;
#if defined(ORVALO_OUT_DS_PULSE)
        if (onServer_) {
            ServeNow();
            return;
        }
#endif
        // A device closed for a pause has no consumer to take it: take it here.
        if (!stream_ && !nullRunning_.load()) ApplyFlush();
    }

    int OutputTime() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        CheckDeviceLocked();
        CatchUpNullSink();
        // Flush asked for a new time the consumer has not taken yet.
        const std::uint32_t seq = flushSeq_.load(std::memory_order_acquire);
        if (seq != appliedSeq_.load(std::memory_order_acquire))
            return ClampMs(flushMs_.load(std::memory_order_relaxed));
        const Heard heard = HeardAt(Clock::now());
        std::int64_t ms = heard.baseMs + MsOf(heard.frames);
        // Jitter in the device's clock never makes time run backwards.
        if (seq == lastReportedSeq_) ms = std::max(ms, lastReportedMs_);
        lastReportedSeq_ = seq;
        lastReportedMs_ = ms;
        // Opening a song waits for a non-zero time: it is due as soon as the
        // device has taken audio, before the first millisecond is heard.
        if (ms == 0 && played_.load() > 0) return 1;
        return ClampMs(ms);
    }

    int WrittenTime() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        return ClampMs(writtenBaseMs_ + MsOf(written_ / format_.frameBytes()));
    }

private:
    enum class Device { Opened, None, Refused };

    // Past 24.8 days a time stays at the last one an int holds.
    static int ClampMs(std::int64_t ms) {
        return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
    }

    std::int64_t MsOf(std::uint64_t frames) const {
        return static_cast<std::int64_t>(frames * 1000 / static_cast<std::uint64_t>(format_.rate));
    }

    std::uint64_t FramesIn(Clock::duration d) const { return out_ds::FramesIn(d, format_.rate); }

    Heard HeardAt(Clock::time_point now) const {
#if defined(ORVALO_OUT_DS_PULSE)
        if (serverTime_.load(std::memory_order_acquire)) return HeardOnServer(now);
#endif
        return HeardFromBlocks(now);
    }

    void InitLocked() {
        if (initialised_) return;
        QuietProbe quiet;
        initialised_ = Pa_Initialize() == paNoError;
    }

    // PortAudio's default device, else the null sink.
    Device OpenDeviceOrNullSink() {
        InitLocked();
        const Device device = OpenDeviceLocked();
        if (device == Device::None) StartNullSinkLocked(Clock::now());
        return device;
    }

    Device OpenDeviceLocked() {
        latency_ = Clock::duration::zero();
        if (!initialised_) return Device::None;
        const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        if (device == paNoDevice) return Device::None;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) return Device::None;

        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = format_.channels;
        parameters.sampleFormat = paFloat32;
        parameters.suggestedLatency = kDeviceLatencySeconds;

        QuietProbe quiet;
        PaError error = Pa_OpenStream(&stream_, nullptr, &parameters, format_.rate, kDeviceFrames,
                                      paClipOff, &Output::DeviceCallback, this);
        if (error == paInvalidSampleRate || error == paInvalidChannelCount ||
            error == paSampleFormatNotSupported) {
            stream_ = nullptr;
            return Device::Refused;
        }
        if (error != paNoError) {
            stream_ = nullptr;
            return Device::None;
        }
        if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream_))
            latency_ = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(streamInfo->outputLatency));
        deviceLost_ = false;
        lastCallback_ = Clock::now().time_since_epoch().count();
        Pa_SetStreamFinishedCallback(stream_, &Output::DeviceFinished);
        if (Pa_StartStream(stream_) != paNoError) {
            Pa_CloseStream(stream_);
            stream_ = nullptr;
            latency_ = Clock::duration::zero();
            return Device::None;
        }
        return Device::Opened;
    }

    void StartNullSinkLocked(Clock::time_point start) {
        {
            std::lock_guard nullLock(nullMutex_);
            nullStop_ = false;
            nullStart_ = start;
            nullRendered_ = 0;
        }
        nullSink_ = std::thread([this] { NullSinkLoop(); });
        nullRunning_.store(true, std::memory_order_release);
    }

    // Never restarted: PortAudio hangs starting a stream whose server died.
    void CloseStreamLocked() {
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

    void CloseLocked() {
        if (!open_) return;
#if defined(ORVALO_OUT_DS_PULSE)
        LeaveServer();
#endif
        if (stream_) CloseStreamLocked();
        StopNullSinkLocked();
        ring_.reset();
        open_ = false;
    }

    void StopNullSinkLocked() {
        if (!nullSink_.joinable()) return;
        {
            std::lock_guard nullLock(nullMutex_);
            nullStop_ = true;
        }
        nullWake_.notify_all();
        nullSink_.join();
        nullRunning_.store(false);
    }

    // A stream that finished by itself, stopped or stopped calling back has
    // lost its device (PortAudio tells nothing else when the sound server
    // dies). The null sink carries the song on from the first frame not yet
    // heard: the frames the device took but never played are played again,
    // silently, before the queue. The next Open tries the device again.
    //
    // The sound server's main loop hands a song over the same way, by a flag:
    // it has stepped the queue back already.
    void CheckDeviceLocked() {
#if defined(ORVALO_OUT_DS_PULSE)
        if (serverLost_.exchange(false)) {
            onServer_ = false;
            // No server from the start: as an Open without one would.
            if (lostBeforeSound_.load()) {
                if (OpenDeviceOrNullSink() == Device::Refused) StartNullSinkLocked(Clock::now());
            } else {
                StartNullSinkLocked(Clock::time_point(Clock::duration(lostAt_.load())));
            }
        }
        // The server is back while the null sink plays the song: it goes
        // back to the server, from the first frame not yet taken.
        if (serverBack_.exchange(false) && nullRunning_.load() && !stream_) BackToServerLocked();
#endif
        if (!stream_) return;
        const auto now = Clock::now();
        const auto sinceCallback = now - Clock::time_point(Clock::duration(lastCallback_.load()));
        if (!deviceLost_.load() && Pa_IsStreamActive(stream_) == 1 && sinceCallback < kStallTimeout)
            return;
        StopDeviceLocked(now);
        StartNullSinkLocked(now);
    }

    // Closes the stream and takes back what it took but has not played by
    // now: its frames go back in the queue and their time comes off.
    void StopDeviceLocked(Clock::time_point now) {
        const Heard heard = HeardAt(now);
        CloseStreamLocked();  // the callback is over: this thread is the consumer now
        ApplyFlush();
        StepBackTo(heard, now);
        latency_ = Clock::duration::zero();
    }

    // The consumer: puts the frames taken but not heard back in the queue
    // and marks the moment, so that the next consumer goes on from there.
    void StepBackTo(const Heard& heard, Clock::time_point now) {
        const std::uint64_t taken = played_.load();
        const std::uint64_t heardFrames =
            heard.baseMs == baseMs_.load() ? std::min(heard.frames, taken) : 0;
        const std::size_t frameBytes = format_.frameBytes();
        const std::uint64_t back = ring_->rewind((taken - heardFrames) * frameBytes) / frameBytes;
        played_.store(taken - back);
        RecordBlock(now, taken - back, 0);
        audibleUntil_.store(0);
    }

    void UpdateGainTargets() {
        float gains[kMaxChannels];
        out_ds::ChannelGains(volume_, pan_, format_.channels, gains);
        for (int c = 0; c < format_.channels; ++c) targetGain_[c] = gains[c];
#if defined(ORVALO_OUT_DS_PULSE)
        gainSeq_.fetch_add(1);
        if (open_ && onServer_) ServeNow();
#endif
    }

    // When the first frame of this block is heard: PortAudio's DAC time when
    // it gives a plausible one, else the stream's nominal latency.
    static int DeviceCallback(const void*, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* self) {
        auto* out = static_cast<Output*>(self);
        const auto now = Clock::now();
        out->lastCallback_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        Clock::duration delay = out->latency_;
        if (time && time->outputBufferDacTime > 0 && time->currentTime > 0) {
            const double seconds = time->outputBufferDacTime - time->currentTime;
            if (seconds >= 0 && seconds < 2)
                delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        }
        out->Render(static_cast<float*>(output), frames, now + delay);
        return paContinue;
    }

    static void DeviceFinished(void* self) { static_cast<Output*>(self)->deviceLost_ = true; }

    // No device: consume what the device would have, on the wall clock.
    void NullSinkLoop() {
        std::unique_lock lock(nullMutex_);
        while (!nullWake_.wait_for(lock, kNullSinkPeriod, [this] { return nullStop_; }))
            CatchUpNullSinkLocked();
    }

    // Asking for the time or for room brings the null sink up to the moment
    // too, so that a starved sink thread makes nothing lag.
    void CatchUpNullSink() {
        if (!nullRunning_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(nullMutex_);
        CatchUpNullSinkLocked();
    }

    void CatchUpNullSinkLocked() {
        const auto due = FramesIn(Clock::now() - nullStart_);
        while (nullRendered_ < due) {
            const auto frames = std::min<std::uint64_t>(due - nullRendered_, kStagingFrames);
            const auto dueAt = nullStart_ + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(
                                                    static_cast<double>(nullRendered_) / format_.rate));
            Render(nullptr, static_cast<unsigned long>(frames), dueAt);
            nullRendered_ += frames;
        }
    }

    // The consumer's side of Flush; false when there is nothing new.
    bool ApplyFlush() {
        const std::uint32_t seq = flushSeq_.load(std::memory_order_acquire);
        if ((seq & 1) != 0 || seq == appliedSeq_.load(std::memory_order_relaxed)) return false;
        const std::uint64_t position = flushPosition_.load(std::memory_order_relaxed);
        const std::int64_t ms = flushMs_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (flushSeq_.load(std::memory_order_relaxed) != seq) return false;  // torn: next time
        ring_->discardTo(position);
        played_.store(0);
        baseMs_.store(ms);
        appliedSeq_.store(seq, std::memory_order_release);
        return true;
    }

    // The consumer side on a device's thread or the null sink's; output
    // is null for the null sink. Only whole frames count as played. heardAt:
    // when the block's first frame reaches the ear.
    void Render(float* output, unsigned long frames, Clock::time_point heardAt) {
        ApplyFlush();
        const int channels = format_.channels;
        std::size_t done = 0;
        if (!paused_.load(std::memory_order_relaxed)) {
            const std::size_t frameBytes = format_.frameBytes();
            const int bytesPerSample = format_.bits / 8;
            const float step = static_cast<float>(1.0 / (kRampSeconds * format_.rate));
            float target[kMaxChannels];
            for (int c = 0; c < channels; ++c) target[c] = targetGain_[c].load();
            while (done < frames) {
                const std::size_t n = std::min({static_cast<std::size_t>(frames) - done,
                                                kStagingFrames, ring_->readable() / frameBytes});
                if (n == 0) break;
                ring_->read(staging_.data(), n * frameBytes);
                const std::uint8_t* in = staging_.data();
                for (std::size_t i = 0; i < n; ++i) {
                    for (int c = 0; c < channels; ++c, in += bytesPerSample) {
                        gain_[c] += std::clamp(target[c] - gain_[c], -step, step);
                        if (output) output[(done + i) * channels + c] = SampleAt(in, format_.bits) * gain_[c];
                    }
                }
                done += n;
            }
        }
        if (output) std::fill(output + done * channels, output + frames * channels, 0.0f);
        const std::uint64_t start = played_.load(std::memory_order_relaxed);
        RecordBlock(heardAt, start, done);
        if (done > 0) {
            played_.store(start + done);
            const auto length = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(done) / format_.rate));
            audibleUntil_.store((heardAt + length).time_since_epoch().count());
        }
    }

    void RecordBlock(Clock::time_point heardAt, std::uint64_t start, std::uint64_t frames) {
        blocks_.Record({heardAt.time_since_epoch().count(), appliedSeq_.load(std::memory_order_relaxed),
                        baseMs_.load(std::memory_order_relaxed), start, frames});
    }

    Heard HeardFromBlocks(Clock::time_point now) const {
        return blocks_.HeardAt(now, appliedSeq_.load(std::memory_order_acquire), format_.rate,
                               {baseMs_.load(), 0});
    }

#if defined(ORVALO_OUT_DS_PULSE)
    // ---- The sound server. Everything below named ...Locked or called from
    // a callback runs under the main loop's lock; the host's calls take it
    // only to hand a request over (ServeNow), and never wait for the server.

    static constexpr std::uint64_t kNoLimit = ServerAnchor::kNoLimit;

    void PublishAnchor(Clock::time_point at, std::uint64_t frames, std::uint64_t limit, bool moving) {
        anchor_.Publish({at.time_since_epoch().count(), appliedSeq_.load(std::memory_order_relaxed), frames,
                         limit, moving});
    }

    // The frames heard by now, after the last flush.
    Heard HeardOnServer(Clock::time_point now) const {
        return {baseMs_.load(), anchor_.FramesAt(now, appliedSeq_.load(std::memory_order_acquire), format_.rate,
                                                 kCarryLimit, played_.load())};
    }

    // Open's part: the song goes to the server when a connection is up or
    // on its way; a connection that failed before is tried again, so that a
    // server that is back is used. False when there is no server: the caller
    // falls back at once. A connection that fails later hands the song to
    // the fallback from the main loop.
    bool OpenOnServer() {
        if (!loop_ && !StartServerClient()) return false;
        pa_threaded_mainloop_lock(loop_);
        if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) ConnectLocked();
        // No server to talk to (a connection to a missing socket fails at once).
        if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_unlock(loop_);
            return false;
        }
        onServer_ = true;
        serverInUse_ = true;
        parked_ = false;
        corked_ = false;
        triggered_ = false;
        originKnown_ = true;
        originIndex_ = 0;
        originFrame_ = 0;
        lostBeforeSound_ = true;
        serverLost_ = false;
        PublishAnchor(Clock::now(), 0, 0, false);
        serverTime_.store(true, std::memory_order_release);
        ServeLocked();
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    bool ServerUp() {
        if (!loop_) return false;
        pa_threaded_mainloop_lock(loop_);
        const bool up = context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        pa_threaded_mainloop_unlock(loop_);
        return up;
    }

    // Close's part: the stream goes; the connection stays for the next song.
    void LeaveServer() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        serverInUse_ = false;
        handedOver_ = false;
        DropStreamLocked();
        pa_threaded_mainloop_unlock(loop_);
        onServer_ = false;
        serverLost_ = false;
        serverBack_ = false;
        serverTime_ = false;
    }

    // The host's side of a server that is back: the null sink stops, what
    // it took ahead of the clock goes back in the queue, and a stream on
    // the new connection plays on from there.
    void BackToServerLocked() {
        const auto now = Clock::now();
        const Heard heard = HeardAt(now);
        StopNullSinkLocked();  // this thread is the consumer now
        ApplyFlush();
        StepBackTo(heard, now);
        pa_threaded_mainloop_lock(loop_);
        if (!handedOver_ || !context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_unlock(loop_);
            StartNullSinkLocked(now);
            return;
        }
        handedOver_ = false;
        onServer_ = true;
        serverInUse_ = true;
        parked_ = false;
        corked_ = false;
        triggered_ = false;
        originKnown_ = true;
        originIndex_ = 0;
        originFrame_ = played_.load();
        lostBeforeSound_ = false;
        PublishAnchor(now, played_.load(), played_.load(), false);
        serverTime_.store(true, std::memory_order_release);
        ServeLocked();
        pa_threaded_mainloop_unlock(loop_);
    }

    // A host call's request (pause, flush, volume, new audio, played out)
    // done at once under the main loop's lock. Nothing in it waits.
    void ServeNow(bool park = false) {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (park) ParkLocked();
        ServeLocked();
        pa_threaded_mainloop_unlock(loop_);
    }

    // The client and its streams say which slot they are, as a music player.
    void MakeIdentity() {
        std::string path;
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&Output::OnRetry), &info) && info.dli_fname) path = info.dli_fname;
        identity_ = out_ds::IdentityOfSlot(out_ds::SlotOfPath(path));
        properties_ = pa_proplist_new();
        pa_proplist_sets(properties_, PA_PROP_APPLICATION_NAME, identity_.name.c_str());
        pa_proplist_sets(properties_, PA_PROP_APPLICATION_ID, "org.orvalo.Orvalo");
        pa_proplist_sets(properties_, PA_PROP_APPLICATION_ICON_NAME, "org.orvalo.Orvalo");
        pa_proplist_sets(properties_, PA_PROP_MEDIA_ROLE, "music");
        pa_proplist_sets(properties_, "module-stream-restore.id", identity_.restoreId.c_str());
    }

    bool StartServerClient() {
        if (!properties_) MakeIdentity();
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        ConnectLocked();
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    void StopServerClient() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        handedOver_ = false;
        if (retryTimer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(retryTimer_);
            retryTimer_ = nullptr;
        }
        DropStreamLocked();
        DropContextLocked();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        if (properties_) pa_proplist_free(properties_);
        properties_ = nullptr;
    }

    // A new connection, replacing one that failed. Never autospawns a server.
    void ConnectLocked() {
        DropContextLocked();
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), identity_.name.c_str(),
                                                properties_);
        if (!context_) return;
        pa_context_set_state_callback(context_, &Output::OnContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) DropContextLocked();
    }

    void DropContextLocked() {
        if (!context_) return;
        DropStreamLocked();
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void OnContextState(pa_context* context, void* self) {
        auto* out = static_cast<Output*>(self);
        if (context != out->context_) return;
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            out->retryDelay_ = kRetryFirst;
            if (out->handedOver_) out->serverBack_ = true;
            out->ServeLocked();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            // The server is gone: the song goes on without it, and the
            // connection is tried again until it is back. PortAudio is
            // worth a try only where nothing listens (ALSA's default device
            // reaches the same server, and would wait on one that hangs).
            if (pa_context_errno(context) != PA_ERR_CONNECTIONREFUSED) out->lostBeforeSound_ = false;
            if (out->serverInUse_) out->LoseStreamLocked();
            else if (out->handedOver_) out->RetryLocked();
        }
    }

    static void OnStreamState(pa_stream* stream, void* self) {
        auto* out = static_cast<Output*>(self);
        if (stream != out->serverStream_) return;
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            out->StartTimingLocked();
            out->ServeLocked();
            out->RequestTimingLocked();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            out->LoseStreamLocked();
            break;
        default: break;
        }
    }

    // The stream started, ran dry or went to another sink: where it is now.
    static void OnStreamMoved(pa_stream* stream, void* self) {
        auto* out = static_cast<Output*>(self);
        if (stream == out->serverStream_) out->RequestTimingLocked();
    }

    static void OnWriteRequest(pa_stream* stream, std::size_t, void* self) {
        auto* out = static_cast<Output*>(self);
        if (stream == out->serverStream_) out->ServeLocked();
    }

    // Brings the server's side in line with what the host asked for: a
    // stream while there is audio, the flush, the cork, the volume, and as
    // much audio as the server has room for.
    void ServeLocked() {
        if (!serverInUse_) return;
        if (!serverStream_) {
            if (ApplyFlush()) {
                originFrame_ = 0;
                PublishAnchor(Clock::now(), 0, 0, false);
            }
            if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
            // Played out: no stream until the host writes again.
            if (parked_ && ring_->readable() < format_.frameBytes()) {
                wantData_ = true;
                return;
            }
            CreateStreamLocked();
            return;
        }
        if (pa_stream_get_state(serverStream_) != PA_STREAM_READY) return;
        FlushOnServerLocked();
        const bool pause = paused_.load();
        if (pause != corked_) {
            if (pause) {
                // Time stops now; the server's answer corrects it by what
                // the sink had rendered already.
                const auto now = Clock::now();
                PublishAnchor(now, HeardOnServer(now).frames, played_.load(), false);
            }
            corked_ = pause;
            Forget(pa_stream_cork(serverStream_, pause ? 1 : 0, nullptr, nullptr));
            RequestTimingLocked();
            if (!pause) StartTimingLocked();
        }
        if (gainSeq_.load() != appliedGainSeq_) {
            appliedGainSeq_ = gainSeq_.load();
            const pa_cvolume volume = StreamVolume();
            Forget(pa_context_set_sink_input_volume(context_, pa_stream_get_index(serverStream_),
                                                    &volume, nullptr, nullptr));
        }
        PushLocked();
    }

    static void Forget(pa_operation* operation) {
        if (operation) pa_operation_unref(operation);
    }

    // Linear gains on the server's scale, the pan by channel position as on a device.
    pa_cvolume StreamVolume() const {
        pa_cvolume volume;
        volume.channels = static_cast<std::uint8_t>(format_.channels);
        for (int c = 0; c < format_.channels; ++c)
            volume.values[c] = pa_sw_volume_from_linear(targetGain_[c].load());
        return volume;
    }

    void CreateStreamLocked() {
        pa_sample_spec spec;
        switch (format_.bits) {
        case 8: spec.format = PA_SAMPLE_U8; break;
        case 16: spec.format = PA_SAMPLE_S16LE; break;
        case 24: spec.format = PA_SAMPLE_S24LE; break;
        default: spec.format = PA_SAMPLE_S32LE; break;
        }
        spec.rate = static_cast<std::uint32_t>(format_.rate);
        spec.channels = static_cast<std::uint8_t>(format_.channels);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        pa_stream* stream = pa_stream_new_with_proplist(context_, identity_.name.c_str(), &spec, &map, properties_);
        if (!stream) {
            HandOverLocked();
            return;
        }
        pa_stream_set_state_callback(stream, &Output::OnStreamState, this);
        pa_stream_set_write_callback(stream, &Output::OnWriteRequest, this);
        for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
            set(stream, &Output::OnStreamMoved, this);
        const auto bytes = [&](double seconds) {
            return static_cast<std::uint32_t>(
                pa_usec_to_bytes(static_cast<pa_usec_t>(seconds * PA_USEC_PER_SEC), &spec));
        };
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = bytes(kServerBufferSeconds);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = bytes(kServerRequestSeconds);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        corked_ = paused_.load();
        appliedGainSeq_ = gainSeq_.load();
        const pa_cvolume volume = StreamVolume();
        const auto flags = corked_ ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
        if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, &volume, nullptr) < 0) {
            ForgetCallbacks(stream);
            pa_stream_unref(stream);
            HandOverLocked();
            return;
        }
        serverStream_ = stream;
        streamHeld_ = true;
        parked_ = false;
        triggered_ = false;
        originKnown_ = true;
        originIndex_ = 0;
        originFrame_ = played_.load();
    }

    static void ForgetCallbacks(pa_stream* stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        for (auto set : {pa_stream_set_started_callback, pa_stream_set_underflow_callback, pa_stream_set_moved_callback})
            set(stream, nullptr, nullptr);
    }

    void DropStreamLocked() {
        if (timingTimer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timingTimer_);
            timingTimer_ = nullptr;
        }
        timingRequests_ = 0;
        if (!serverStream_) return;
        pa_stream* stream = serverStream_;
        serverStream_ = nullptr;
        streamHeld_ = false;
        ForgetCallbacks(stream);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    // A flush drops what the server holds; where the stream's positions of
    // the new audio begin is known from the server's next report.
    void FlushOnServerLocked() {
        if (!ApplyFlush()) return;
        Forget(pa_stream_flush(serverStream_, nullptr, nullptr));
        originKnown_ = false;
        originFrame_ = 0;
        triggered_ = false;
        PublishAnchor(Clock::now(), 0, 0, false);
        RequestTimingLocked();
    }

    // As much of the queue as the server has room for, copied straight into
    // the shared memory blocks the server reads (as few and as large as it
    // gives: each block costs the server a message when it lets it go).
    void PushLocked() {
        std::size_t room = pa_stream_writable_size(serverStream_);
        if (room == static_cast<std::size_t>(-1)) return;
        const std::size_t frameBytes = format_.frameBytes();
        while (room >= frameBytes) {
            std::size_t n = std::min(room, ring_->readable()) / frameBytes * frameBytes;
            if (n == 0) break;
            void* block = nullptr;
            if (pa_stream_begin_write(serverStream_, &block, &n) < 0 || !block) break;
            n = std::min({n, room, ring_->readable()}) / frameBytes * frameBytes;
            if (n == 0) {
                pa_stream_cancel_write(serverStream_);
                break;
            }
            ring_->read(block, n);
            if (pa_stream_write(serverStream_, block, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
            played_.fetch_add(n / frameBytes);
            lostBeforeSound_ = false;
            room -= n;
        }
        const bool dry = ring_->readable() < frameBytes;
        wantData_ = dry;
        if (!dry) {
            triggered_ = false;
        } else if (room >= frameBytes && !triggered_ && played_.load() > originFrame_) {
            // Less than the server waits for before it starts (the end of a
            // song, or a short one): start it now.
            triggered_ = true;
            Forget(pa_stream_trigger(serverStream_, nullptr, nullptr));
            RequestTimingLocked();
        }
    }

    // Played out and ended: the stream goes, and the next Write opens one.
    void ParkLocked() {
        if (!serverInUse_ || !serverStream_ || ring_->readable() >= format_.frameBytes()) return;
        const auto now = Clock::now();
        const std::uint64_t played = played_.load();
        if (HeardOnServer(now).frames < played) return;
        DropStreamLocked();
        parked_ = true;
        wantData_ = true;
        PublishAnchor(now, played, played, false);
    }

    // The stream failed, or the whole connection: what it took but did not
    // play goes back in the queue. On a live connection a new stream plays
    // it; else the song goes to the null sink.
    void LoseStreamLocked() {
        if (!serverInUse_) return;
        const auto now = Clock::now();
        // Without a stream nothing is on the server: all it took was heard.
        const Heard heard = !serverStream_ ? Heard{baseMs_.load(), played_.load()}
                            : originKnown_ ? HeardOnServer(now)
                                           : Heard{baseMs_.load(), 0};
        DropStreamLocked();
        ApplyFlush();
        StepBackTo(heard, now);
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
            // The stream failed on a live connection (the server took more
            // than libpulse waits to make it, or ended it): the connection
            // is made anew, so that the server drops with the old one
            // whatever it still makes of the failed stream, and the song
            // goes on on a new stream once it is up.
            PublishAnchor(now, played_.load(), played_.load(), false);
            dropConnection_ = true;
            retryDelay_ = std::chrono::milliseconds(0);
            RetryLocked();
            return;
        }
        HandOverLocked();
    }

    // The song leaves the server for good; the host's next call starts the
    // fallback (the queue stands at the first frame not heard).
    void HandOverLocked() {
        const auto now = Clock::now();
        serverInUse_ = false;
        wantData_ = false;
        RecordBlock(now, played_.load(), 0);
        serverTime_.store(false, std::memory_order_release);
        lostAt_ = now.time_since_epoch().count();
        serverLost_ = true;
        handedOver_ = true;
        if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) RetryLocked();
    }

    // Tries the connection again after the current wait, and doubles the wait.
    void RetryLocked() {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval at;
        pa_gettimeofday(&at);
        pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(retryDelay_).count()));
        if (retryTimer_) api->time_restart(retryTimer_, &at);
        else retryTimer_ = api->time_new(api, &at, &Output::OnRetry, this);
        retryDelay_ = std::min(retryDelay_ * 2, kRetryMost);
    }

    static void OnRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* out = static_cast<Output*>(self);
        if (!out->handedOver_ && !out->serverInUse_) return;  // the song ended meanwhile
        const bool up = out->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_));
        if (up && !out->dropConnection_) return;  // on its way
        out->dropConnection_ = false;
        out->ConnectLocked();
        if (!out->context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(out->context_))) out->RetryLocked();
    }

    void StartTimingLocked() {
        const pa_usec_t at = pa_rtclock_now() + std::chrono::microseconds(kTimingPeriod).count();
        if (timingTimer_) {
            pa_context_rttime_restart(context_, timingTimer_, at);
            return;
        }
        timingTimer_ = pa_context_rttime_new(context_, at, &Output::OnTimingTimer, this);
    }

    static void OnTimingTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        auto* out = static_cast<Output*>(self);
        if (!out->serverStream_ || out->corked_) return;  // uncorking starts it again
        if (out->timingRequests_ == 0) out->RequestTimingLocked();
        out->StartTimingLocked();
    }

    void RequestTimingLocked() {
        if (!serverStream_ || pa_stream_get_state(serverStream_) != PA_STREAM_READY) return;
        if (pa_operation* op = pa_stream_update_timing_info(serverStream_, &Output::OnTiming, this)) {
            pa_operation_unref(op);
            ++timingRequests_;
        }
    }

    // The server's report: its read position less what the sink holds (the
    // sink renders that far ahead of the ear), plus the report's transit.
    static void OnTiming(pa_stream* stream, int success, void* self) {
        auto* out = static_cast<Output*>(self);
        if (stream != out->serverStream_) return;
        if (out->timingRequests_ > 0) --out->timingRequests_;
        if (success) out->TakeTimingLocked();
    }

    void TakeTimingLocked() {
        const pa_timing_info* info = pa_stream_get_timing_info(serverStream_);
        if (!info) return;
        const pa_sample_spec* spec = pa_stream_get_sample_spec(serverStream_);
        const auto frameBytes = static_cast<std::int64_t>(format_.frameBytes());
        const std::uint64_t played = played_.load();
        if (!originKnown_) {
            if (info->write_index_corrupt) return;
            originIndex_ = info->write_index - static_cast<std::int64_t>((played - originFrame_) * frameBytes);
            originKnown_ = true;
        }
        if (info->read_index_corrupt) return;
        std::int64_t heardIndex = info->read_index;
        if (!corked_)
            heardIndex += static_cast<std::int64_t>(pa_usec_to_bytes(info->transport_usec, spec)) -
                          static_cast<std::int64_t>(pa_usec_to_bytes(info->sink_usec, spec));
        const auto frameAt = [&](std::int64_t index) {
            const std::int64_t frame = static_cast<std::int64_t>(originFrame_) + (index - originIndex_) / frameBytes;
            return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)), played);
        };
        const auto now = Clock::now();
        std::uint64_t frames = frameAt(heardIndex);
        // Not playing (corked, or run dry): the sink still plays what it took
        // and nothing after it; what was reckoned heard stays heard.
        const bool playing = info->playing && !corked_;
        if (!playing) frames = std::max(frames, HeardOnServer(now).frames);
        PublishAnchor(now, frames, playing ? kNoLimit : frameAt(info->read_index), !corked_);
    }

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
    int timingRequests_ = 0;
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
    bool initialised_ = false;  // PortAudio's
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

Output output;

void WINAMP_CALL Config(HWND) {}
void WINAMP_CALL About(HWND) {}
void WINAMP_CALL Init() { output.Init(); }
void WINAMP_CALL Quit() { output.Quit(); }
int WINAMP_CALL Open(int rate, int channels, int bits, int bufferMs, int) {
    return output.Open(rate, channels, bits, bufferMs);
}
void WINAMP_CALL Close() { output.Close(); }
int WINAMP_CALL Write(char* buffer, int length) { return output.Write(buffer, length); }
int WINAMP_CALL CanWrite() { return output.CanWrite(); }
int WINAMP_CALL IsPlaying() { return output.IsPlaying(); }
int WINAMP_CALL Pause(int pause) { return output.Pause(pause); }
void WINAMP_CALL SetVolume(int volume) { output.SetVolume(volume); }
void WINAMP_CALL SetPan(int pan) { output.SetPan(pan); }
void WINAMP_CALL Flush(int ms) { output.Flush(ms); }
int WINAMP_CALL GetOutputTime() { return output.OutputTime(); }
int WINAMP_CALL GetWrittenTime() { return output.WrittenTime(); }

#if defined(ORVALO_OUT_DS_PULSE)
char description[] = "Orvalo sound server output v" ORVALO_VERSION;
#else
char description[] = "Orvalo PortAudio output v" ORVALO_VERSION;
#endif

Out_Module module = {OUT_VER, description, kModuleId, nullptr, nullptr, Config, About, Init,
                     Quit, Open, Close, Write, CanWrite, IsPlaying, Pause, SetVolume, SetPan,
                     Flush, GetOutputTime, GetWrittenTime};

}  // namespace

WINAMP_EXPORT Out_Module* WINAMP_CALL winampGetOutModule() { return &module; }
