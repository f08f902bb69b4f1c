// The host-facing part: the host's lock, the queue's writing side, the
// written time, the gain and pause targets, the flush handed to the consumer,
// and the hand-over from one consumer to the next.
#include "Output.h"

namespace out_ds {

// Connects to the sound server. PortAudio is made ready at once only
// without one (its probing takes tens of milliseconds); else when a song
// first falls back to it.
void Output::Init() {
    std::lock_guard lock(mutex_);
#if defined(ORVALO_OUT_DS_PULSE)
    if (!loop_) StartServerClient();
    if (!ServerUp()) StartProbeLocked();
#else
    InitLocked();
    Pin();
#endif
}

void Output::Quit() {
    std::lock_guard lock(mutex_);
    CloseLocked();
#if defined(ORVALO_OUT_DS_PULSE)
    StopServerClient();
#endif
    if (prober_.joinable()) prober_.join();
    if (initialised_) Pa_Terminate();
    initialised_ = false;
#if defined(_WIN32)
    // The host holds the module too while it calls: this is never the
    // last reference.
    if (pin_) FreeLibrary(pin_);
    pin_ = nullptr;
#endif
}

int Output::Open(int rate, int channels, int bits, int bufferMs) {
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

void Output::Close() {
    std::lock_guard lock(mutex_);
    CloseLocked();
}

int Output::Write(const char* buffer, int length) {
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

int Output::CanWrite() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    CheckDeviceLocked();
    CatchUpNullSink();
    return static_cast<int>(ring_->writable());
}

// An opened output plays: until the first Write it is starting, then
// while audio is queued or still on its way to the ear.
int Output::IsPlaying() {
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
int Output::Pause(int pause) {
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

void Output::SetVolume(int volume) {
    if (volume < 0) return;  // Winamp's "apply the current volume again"
    std::lock_guard lock(mutex_);
    volume_ = std::min(volume, 255);
    UpdateGainTargets();
}

void Output::SetPan(int pan) {
    std::lock_guard lock(mutex_);
    pan_ = std::clamp(pan, -128, 128);
    UpdateGainTargets();
}

// A seqlock hands the consumer the position and time: it drops the queue
// itself, as only the reader may move the read position.
void Output::Flush(int ms) {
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

int Output::OutputTime() {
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

int Output::WrittenTime() {
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    return ClampMs(writtenBaseMs_ + MsOf(written_ / format_.frameBytes()));
}

// Past 24.8 days a time stays at the last one an int holds.
int Output::ClampMs(std::int64_t ms) {
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

std::int64_t Output::MsOf(std::uint64_t frames) const {
    return static_cast<std::int64_t>(frames * 1000 / static_cast<std::uint64_t>(format_.rate));
}

std::uint64_t Output::FramesIn(Clock::duration d) const { return out_ds::FramesIn(d, format_.rate); }

Heard Output::HeardAt(Clock::time_point now) const {
#if defined(ORVALO_OUT_DS_PULSE)
    if (serverTime_.load(std::memory_order_acquire)) return HeardOnServer(now);
#endif
    return HeardFromBlocks(now);
}

void Output::CloseLocked() {
    if (!open_) return;
#if defined(ORVALO_OUT_DS_PULSE)
    LeaveServer();
#endif
    if (stream_) CloseStreamLocked();
    StopNullSinkLocked();
    ring_.reset();
    open_ = false;
}

// A stream that finished by itself, stopped or stopped calling back has
// lost its device (PortAudio tells nothing else when the sound server
// dies). The null sink carries the song on from the first frame not yet
// heard: the frames the device took but never played are played again,
// silently, before the queue. The next Open tries the device again.
//
// The sound server's main loop hands a song over the same way, by a flag:
// it has stepped the queue back already.
void Output::CheckDeviceLocked() {
#if defined(ORVALO_OUT_DS_PULSE)
    if (serverLost_.exchange(false)) {
        onServer_ = false;
        // No server from the start: as an Open without one would, if
        // PortAudio is ready; its probe is not waited for here (the
        // decoder's thread, with the host's lock).
        if (lostBeforeSound_.load() && !PortAudioReady()) {
            StartProbeLocked();
            StartNullSinkLocked(Clock::now());
        } else if (lostBeforeSound_.load()) {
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

// The consumer: puts the frames taken but not heard back in the queue
// and marks the moment, so that the next consumer goes on from there.
void Output::StepBackTo(const Heard& heard, Clock::time_point now) {
    const std::uint64_t taken = played_.load();
    const std::uint64_t heardFrames =
        heard.baseMs == baseMs_.load() ? std::min(heard.frames, taken) : 0;
    const std::size_t frameBytes = format_.frameBytes();
    const std::uint64_t back = ring_->rewind((taken - heardFrames) * frameBytes) / frameBytes;
    played_.store(taken - back);
    RecordBlock(now, taken - back, 0);
    audibleUntil_.store(0);
}

void Output::UpdateGainTargets() {
    float gains[kMaxChannels];
    out_ds::ChannelGains(volume_, pan_, format_.channels, gains);
    bool changed = false;
    for (int c = 0; c < format_.channels; ++c) changed = targetGain_[c].exchange(gains[c]) != gains[c] || changed;
#if defined(ORVALO_OUT_DS_PULSE)
    // The same gain again writes nothing again.
    if (!changed) return;
    gainSeq_.fetch_add(1);
    if (open_ && onServer_) ServeNow();
#else
    (void)changed;
#endif
}

// The consumer's side of Flush; false when there is nothing new.
bool Output::ApplyFlush() {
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
void Output::Render(float* output, unsigned long frames, Clock::time_point heardAt) {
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

void Output::RecordBlock(Clock::time_point heardAt, std::uint64_t start, std::uint64_t frames) {
    blocks_.Record({heardAt.time_since_epoch().count(), appliedSeq_.load(std::memory_order_relaxed),
                    baseMs_.load(std::memory_order_relaxed), start, frames});
}

Heard Output::HeardFromBlocks(Clock::time_point now) const {
    return blocks_.HeardAt(now, appliedSeq_.load(std::memory_order_acquire), format_.rate,
                           {baseMs_.load(), 0});
}

}  // namespace out_ds
