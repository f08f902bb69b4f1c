// out_ds: the output plug-in. Plays through PortAudio's default output device,
// fed from a lock-free ring by the input plug-in's thread. A machine with no
// device at all gets a null sink instead, which consumes audio at the real-time
// rate, so that time, pause, seeking and the end of a song behave as with sound.
// A device that stops taking audio mid-song (its sound server died) hands the
// song over to the null sink, from the first frame not yet heard.
//
// The output time is the time of the sound being heard: every block the
// consumer takes is stamped with the moment its first frame reaches the ear,
// and a reading interpolates between those stamps.
//
// Every member except the audio callback takes one mutex: the host's GUI thread
// and the input plug-in's decode thread both call in. The callback only
// touches the ring and atomics.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dlfcn.h>
#include <errno.h>
#endif

#include "RingBuffer.h"
#include "WinampModules.h"

namespace {

using Clock = std::chrono::steady_clock;
using out_ds::RingBuffer;

constexpr int kModuleId = 0x4f5256;         // ours, above the range kept for Winamp's own
constexpr int kMinBufferMs = 2000;          // the queue the caller gets unless it asks for more
constexpr double kRampSeconds = 0.01;       // volume and pan glide this long: no clicks
constexpr unsigned long kDeviceFrames = 256;
// The audio the device holds, and so how late volume, pan and seeks are
// heard. Less underruns on two busy cores: measured through PulseAudio, 30 ms
// left gaps in a single song while the machine compiled, and 100 ms between 3
// and 60 underruns among eight songs in 20 s; 200 ms none. A pause does not
// wait for it: pausing drops it.
constexpr double kDeviceLatencySeconds = 0.2;
// Audio the device took is kept in the queue this long after, so that a pause
// or a lost device can play it again from the first frame not yet heard.
constexpr int kKeptMs = 1000;
constexpr std::size_t kStagingFrames = 1024;
// Reading the time catches the null sink up, so its own ticks can be sparse.
constexpr auto kNullSinkPeriod = std::chrono::milliseconds(20);
// A running stream calls back every few milliseconds; one silent for this long
// (five times what the device holds) has lost its device.
constexpr auto kStallTimeout = std::chrono::seconds(1);
// Blocks remembered for the heard time: far more than the device holds.
constexpr std::size_t kBlockHistory = 256;

struct Format {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::size_t frameBytes() const { return static_cast<std::size_t>(channels * bits / 8); }
};

bool Supported(const Format& f) {
    return f.rate >= 1000 && f.rate <= 384000 && f.channels >= 1 && f.channels <= 8 &&
           (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
}

// Little-endian PCM as Winamp plug-ins pass it: 8-bit is unsigned, wider is signed.
float SampleAt(const std::uint8_t* p, int bits) {
    switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: return static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0f;
    case 24: {
        const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                         static_cast<std::uint32_t>(p[1]) << 16 |
                                                         static_cast<std::uint32_t>(p[2]) << 24);
        return static_cast<float>(v / 2147483648.0);
    }
    default: {
        const std::int32_t v = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        return static_cast<float>(v / 2147483648.0);
    }
    }
}

// Probing devices makes ALSA and JACK print a hundred lines to stderr on a
// machine without sound. Both are loaded already, as PortAudio's dependencies;
// their handlers are process-wide, so the defaults come back afterwards (this
// copy may be unloaded while the handlers would still point into it).
//
// ALSA's JACK plug-in also prints a warning of its own straight to stderr when
// the client name it makes ("<program>.P.<pid>.<n>") is longer than 31
// characters; the program's short name is cut to what JACK would have cut it
// to, once for the process.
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

    void Init() {
        std::lock_guard lock(mutex_);
        InitLocked();
    }

    void Quit() {
        std::lock_guard lock(mutex_);
        CloseLocked();
        if (initialised_) Pa_Terminate();
        initialised_ = false;
    }

    int Open(int rate, int channels, int bits, int bufferMs) {
        std::lock_guard lock(mutex_);
        CloseLocked();
        const Format format{rate, channels, bits};
        if (!Supported(format)) return -1;

        format_ = format;
        bufferMs = std::max(bufferMs, kMinBufferMs);
        ring_ = std::make_unique<RingBuffer>(
            static_cast<std::size_t>(rate) * bufferMs / 1000 * format.frameBytes(),
            static_cast<std::size_t>(rate) * kKeptMs / 1000 * format.frameBytes());
        staging_.resize(kStagingFrames * format.frameBytes());
        paused_ = false;
        played_ = 0;
        baseMs_ = 0;
        flushSeq_ = 0;
        appliedSeq_ = 0;
        audibleUntil_ = 0;
        blockCount_ = 0;
        lastReportedMs_ = 0;
        lastReportedSeq_ = 0;
        written_ = 0;
        writtenBaseMs_ = 0;
        starting_ = true;
        deviceClosedForPause_ = false;
        UpdateGainTargets();
        gain_[0] = targetGain_[0];
        gain_[1] = targetGain_[1];

        InitLocked();
        const Device device = OpenDeviceLocked();
        if (device == Device::Refused) {
            ring_.reset();
            return -1;
        }
        if (device == Device::None) StartNullSinkLocked(Clock::now());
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
        return Clock::now().time_since_epoch().count() < audibleUntil_.load() ? 1 : 0;
    }

    // Pausing closes the device: what it holds would play on for its whole
    // latency. The queue steps back to the first frame not yet heard, and the
    // song resumes there on a device opened anew (or the null sink, when
    // there is none any more).
    int Pause(int pause) {
        std::lock_guard lock(mutex_);
        const bool was = paused_.exchange(pause != 0);
        if (!open_ || was == (pause != 0)) return was ? 1 : 0;
        CheckDeviceLocked();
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

    // A seqlock hands the callback the position and time: it drops the queue
    // itself, as only the reader may move the read position.
    void Flush(int ms) {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        const std::uint32_t seq = flushSeq_.load(std::memory_order_relaxed);
        flushSeq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        flushPosition_.store(ring_->writePosition(), std::memory_order_relaxed);
        flushMs_.store(ms, std::memory_order_relaxed);
        flushSeq_.store(seq + 2, std::memory_order_release);
        // A device closed for a pause has no consumer to take it: take it here.
        if (!stream_ && !nullSink_.joinable()) ApplyFlush();
        written_ = 0;
        writtenBaseMs_ = ms;
        starting_ = false;
    }

    int OutputTime() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        CheckDeviceLocked();
        CatchUpNullSink();
        // Flush asked for a new time the callback has not taken yet.
        const std::uint32_t seq = flushSeq_.load(std::memory_order_acquire);
        if (seq != appliedSeq_.load(std::memory_order_acquire))
            return static_cast<int>(flushMs_.load(std::memory_order_relaxed));
        const Heard heard = HeardAt(Clock::now());
        std::int64_t ms = heard.baseMs + MsOf(heard.frames);
        // Jitter in the device's clock never makes time run backwards.
        if (seq == lastReportedSeq_) ms = std::max(ms, lastReportedMs_);
        lastReportedSeq_ = seq;
        lastReportedMs_ = ms;
        // Opening a song waits for a non-zero time: it is due as soon as the
        // device has taken audio, before the first millisecond is heard.
        if (ms == 0 && played_.load() > 0) return 1;
        return static_cast<int>(ms);
    }

    int WrittenTime() {
        std::lock_guard lock(mutex_);
        if (!open_) return 0;
        return static_cast<int>(writtenBaseMs_ + MsOf(written_ / format_.frameBytes()));
    }

private:
    enum class Device { Opened, None, Refused };

    // One block the consumer took: when its first frame is heard, where it
    // starts (frames after the time baseMs set by the flush seq) and how many
    // frames of audio it holds before any silence. A seqlock per entry.
    struct Block {
        std::atomic<std::uint32_t> version{0};
        std::atomic<Clock::rep> heardAt{0};
        std::atomic<std::uint32_t> seq{0};
        std::atomic<std::int64_t> baseMs{0};
        std::atomic<std::uint64_t> start{0};
        std::atomic<std::uint64_t> frames{0};
    };
    struct BlockCopy {
        Clock::rep heardAt;
        std::uint32_t seq;
        std::int64_t baseMs;
        std::uint64_t start, frames;
    };
    struct Heard {
        std::int64_t baseMs;
        std::uint64_t frames;  // after baseMs
    };

    std::int64_t MsOf(std::uint64_t frames) const {
        return static_cast<std::int64_t>(frames * 1000 / static_cast<std::uint64_t>(format_.rate));
    }

    void InitLocked() {
        if (initialised_) return;
        QuietProbe quiet;
        initialised_ = Pa_Initialize() == paNoError;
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
        nullStop_ = false;
        nullStart_ = start;
        nullRendered_ = 0;
        nullSink_ = std::thread([this] { NullSinkLoop(); });
    }

    // Never restarted: PortAudio hangs starting a stream whose server died.
    void CloseStreamLocked() {
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

    void CloseLocked() {
        if (!open_) return;
        if (stream_) CloseStreamLocked();
        if (nullSink_.joinable()) {
            {
                std::lock_guard nullLock(nullMutex_);
                nullStop_ = true;
            }
            nullWake_.notify_all();
            nullSink_.join();
        }
        ring_.reset();
        open_ = false;
    }

    // A stream that finished by itself, stopped or stopped calling back has
    // lost its device (PortAudio tells nothing else when the sound server
    // dies). The null sink carries the song on from the first frame not yet
    // heard: the frames the device took but never played are played again,
    // silently, before the queue. The next Open tries the device again.
    void CheckDeviceLocked() {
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
        const std::uint64_t taken = played_.load();
        const std::uint64_t heardFrames =
            heard.baseMs == baseMs_.load() ? std::min(heard.frames, taken) : 0;
        const std::size_t frameBytes = format_.frameBytes();
        const std::uint64_t back = ring_->rewind((taken - heardFrames) * frameBytes) / frameBytes;
        played_.store(taken - back);
        RecordBlock(now, taken - back, 0);
        audibleUntil_.store(0);
        latency_ = Clock::duration::zero();
    }

    void UpdateGainTargets() {
        const float volume = volume_ / 255.0f;
        float left = volume, right = volume;
        if (format_.channels >= 2) {
            if (pan_ > 0) left *= (128 - pan_) / 128.0f;
            if (pan_ < 0) right *= (128 + pan_) / 128.0f;
        }
        targetGain_[0] = left;
        targetGain_[1] = right;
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
        if (!nullSink_.joinable()) return;
        std::lock_guard lock(nullMutex_);
        CatchUpNullSinkLocked();
    }

    void CatchUpNullSinkLocked() {
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - nullStart_).count() * format_.rate);
        while (nullRendered_ < due) {
            const auto frames = std::min<std::uint64_t>(due - nullRendered_, kStagingFrames);
            const auto dueAt = nullStart_ + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(
                                                    static_cast<double>(nullRendered_) / format_.rate));
            Render(nullptr, static_cast<unsigned long>(frames), dueAt);
            nullRendered_ += frames;
        }
    }

    void ApplyFlush() {
        const std::uint32_t seq = flushSeq_.load(std::memory_order_acquire);
        if ((seq & 1) != 0 || seq == appliedSeq_.load(std::memory_order_relaxed)) return;
        const std::uint64_t position = flushPosition_.load(std::memory_order_relaxed);
        const std::int64_t ms = flushMs_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (flushSeq_.load(std::memory_order_relaxed) != seq) return;  // torn: next time
        ring_->discardTo(position);
        played_.store(0);
        baseMs_.store(ms);
        appliedSeq_.store(seq, std::memory_order_release);
    }

    // The consumer side, on the device's thread or the null sink's; output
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
            const float target[2] = {targetGain_[0].load(), targetGain_[1].load()};
            while (done < frames) {
                const std::size_t n = std::min({static_cast<std::size_t>(frames) - done,
                                                kStagingFrames, ring_->readable() / frameBytes});
                if (n == 0) break;
                ring_->read(staging_.data(), n * frameBytes);
                const std::uint8_t* in = staging_.data();
                for (std::size_t i = 0; i < n; ++i) {
                    for (int side = 0; side < 2; ++side)
                        gain_[side] += std::clamp(target[side] - gain_[side], -step, step);
                    for (int c = 0; c < channels; ++c, in += bytesPerSample)
                        if (output)
                            output[(done + i) * channels + c] = SampleAt(in, format_.bits) * gain_[c & 1];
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
        const std::uint64_t index = blockCount_.load(std::memory_order_relaxed);
        Block& b = blocks_[index % kBlockHistory];
        const std::uint32_t version = b.version.load(std::memory_order_relaxed);
        b.version.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        b.heardAt.store(heardAt.time_since_epoch().count(), std::memory_order_relaxed);
        b.seq.store(appliedSeq_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        b.baseMs.store(baseMs_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        b.start.store(start, std::memory_order_relaxed);
        b.frames.store(frames, std::memory_order_relaxed);
        b.version.store(version + 2, std::memory_order_release);
        blockCount_.store(index + 1, std::memory_order_release);
    }

    bool ReadBlock(std::uint64_t index, BlockCopy& copy) const {
        const Block& b = blocks_[index % kBlockHistory];
        const std::uint32_t version = b.version.load(std::memory_order_acquire);
        if (version & 1) return false;
        copy = {b.heardAt.load(std::memory_order_relaxed), b.seq.load(std::memory_order_relaxed),
                b.baseMs.load(std::memory_order_relaxed), b.start.load(std::memory_order_relaxed),
                b.frames.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        return b.version.load(std::memory_order_relaxed) == version;
    }

    // What is being heard at now: inside the newest block whose first frame
    // has reached the ear. Blocks of an older flush, or none heard yet since
    // the last one, leave the time at the flush's.
    Heard HeardAt(Clock::time_point now) const {
        const Heard none{baseMs_.load(), 0};
        const std::uint32_t seq = appliedSeq_.load(std::memory_order_acquire);
        const Clock::rep at = now.time_since_epoch().count();
        const std::uint64_t count = blockCount_.load(std::memory_order_acquire);
        const std::uint64_t oldest = count > kBlockHistory / 2 ? count - kBlockHistory / 2 : 0;
        for (std::uint64_t i = count; i > oldest; --i) {
            BlockCopy b;
            if (!ReadBlock(i - 1, b) || b.heardAt > at) continue;
            if (b.seq != seq) return none;
            const auto elapsed = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::duration(at - b.heardAt)).count() * format_.rate);
            return {b.baseMs, b.start + std::min(b.frames, elapsed)};
        }
        return none;
    }

    std::mutex mutex_;
    bool initialised_ = false;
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
    std::atomic<float> targetGain_[2]{1.0f, 1.0f};
    std::atomic<std::uint32_t> flushSeq_{0};
    std::atomic<std::uint64_t> flushPosition_{0};
    std::atomic<std::int64_t> flushMs_{0};
    std::atomic<std::uint32_t> appliedSeq_{0};
    std::atomic<std::uint64_t> played_{0};  // frames taken since Open or Flush
    std::atomic<std::int64_t> baseMs_{0};
    std::atomic<Clock::rep> audibleUntil_{0};  // when the last audio taken is heard
    std::atomic<bool> deviceLost_{false};
    std::atomic<Clock::rep> lastCallback_{0};
    Block blocks_[kBlockHistory];
    std::atomic<std::uint64_t> blockCount_{0};

    // The consumer's own.
    float gain_[2] = {1.0f, 1.0f};
    std::vector<std::uint8_t> staging_;

    std::thread nullSink_;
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

char description[] = "Orvalo PortAudio output v" ORVALO_VERSION;

Out_Module module = {OUT_VER, description, kModuleId, nullptr, nullptr, Config, About, Init,
                     Quit, Open, Close, Write, CanWrite, IsPlaying, Pause, SetVolume, SetPan,
                     Flush, GetOutputTime, GetWrittenTime};

}  // namespace

WINAMP_EXPORT Out_Module* WINAMP_CALL winampGetOutModule() { return &module; }
