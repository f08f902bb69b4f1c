// PortAudio's default output device: its probe, its stream and its callback,
// and the step back when it is closed or lost.
#include "Device.h"

#include <algorithm>
#include <utility>

#include "QuietProbe.h"

#if defined(ORVALO_OUT_DS_PULSE)
// Linked from PortAudio's archive into this copy alone.
extern "C" void PaUtil_SetDebugPrintFunction(void (*print)(const char*));
#endif

namespace out_ds {

#if defined(ORVALO_OUT_DS_PULSE)
namespace {
void IgnorePortAudioMessage(const char*) {}
}  // namespace
#endif

bool Device::Init(bool covered) {
#if defined(ORVALO_OUT_DS_PULSE)
    if (!covered) StartProbe();
#else
    (void)covered;
    InitLocked();
#endif
    return false;
}

void Device::Quit() {
    StopRetry(/*wait=*/true);
    if (prober_.joinable()) prober_.join();
    if (initialised_) Pa_Terminate();
    initialised_ = false;
}

void Device::StartProbe() {
    if (initialised_ || prober_.joinable()) return;
    probed_ = false;
    prober_ = std::thread([this] { InitPortAudio(); });
}

bool Device::PortAudioReady() const {
    return prober_.joinable() ? probed_.load(std::memory_order_acquire) : initialised_;
}

void Device::InitLocked() {
    if (prober_.joinable()) {
        prober_.join();
        return;
    }
    if (!initialised_) InitPortAudio();
}

void Device::InitPortAudio() {
#if defined(ORVALO_OUT_DS_PULSE)
    // This copy's own PortAudio reports a failed step ("Expression ...
    // failed") on the terminal; the output reports by its return values.
    PaUtil_SetDebugPrintFunction(&IgnorePortAudioMessage);
#endif
    QuietProbe quiet;
    initialised_ = Pa_Initialize() == paNoError;
    probed_.store(true, std::memory_order_release);
}

Backend::Start Device::Begin(Clock::time_point, bool opening) {
    closedForPause_ = false;
    lostSong_ = false;
    // The device is back: its stream has played silence since, and takes
    // the song from the first frame not heard.
    if (ready_.exchange(false, std::memory_order_acquire)) {
        retrier_.join();  // it ended as its stream was ready
        stream_ = std::exchange(pending_, nullptr);
        latency_ = pendingLatency_;
        lastCallback_ = Clock::now().time_since_epoch().count();
        attached_.store(true, std::memory_order_release);
        return Start::Playing;
    }
    if (retrier_.joinable()) {
        // A try under way brings the device back by itself.
        if (!opening && !retryDone_.load(std::memory_order_acquire)) return Start::None;
        StopRetry(/*wait=*/true);
    }
    // Not at Open: the caller may be the decoder's thread, with the host's
    // lock; the probe is not waited for there.
    if (!opening && !PortAudioReady()) {
        StartProbe();
        return Start::None;
    }
    InitLocked();
    return OpenDevice();
}

Backend::Start Device::OpenDevice() {
    latency_ = Clock::duration::zero();
    return OpenStream(feed_.format_, &stream_, &latency_, /*attached=*/true);
}

Backend::Start Device::OpenStream(const Format& format, PaStream** stream, Clock::duration* latency,
                                  bool attached) {
    if (!initialised_) return Start::None;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) return Start::None;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) return Start::None;

    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = format.channels;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = kDeviceLatencySeconds;

    QuietProbe quiet;
    PaStream* opened = nullptr;
    PaError error = Pa_OpenStream(&opened, nullptr, &parameters, format.rate, kDeviceFrames, paClipOff,
                                  &Device::Callback, this);
    if (error == paInvalidSampleRate || error == paInvalidChannelCount ||
        error == paSampleFormatNotSupported)
        return Start::Refused;
    if (error != paNoError) return Start::None;
    *latency = Clock::duration::zero();
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(opened))
        *latency = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(streamInfo->outputLatency));
    lost_ = false;
    lastCallback_ = Clock::now().time_since_epoch().count();
    streamChannels_ = format.channels;
    attached_.store(attached, std::memory_order_release);
    Pa_SetStreamFinishedCallback(opened, &Device::Finished);
    if (Pa_StartStream(opened) != paNoError) {
        Pa_CloseStream(opened);
        *latency = Clock::duration::zero();
        return Start::None;
    }
    *stream = opened;
    return Start::Playing;
}

Clock::time_point Device::End(Clock::time_point now) {
    closedForPause_ = false;
    if (!std::exchange(lostSong_, false)) {
        if (stream_) StopDevice(now);
        return now;
    }
    // Lost: PortAudio may block closing a stream whose server hangs, so the
    // retrier closes it. Its callback takes nothing more from here on.
    PaStream* lost = nullptr;
    if (stream_) {
        const Heard heard = HeardAt(now);
        Detach();  // this thread is the consumer now
        lost = std::exchange(stream_, nullptr);
        feed_.ApplyFlush();
        feed_.StepBackTo(heard, now);
        latency_ = Clock::duration::zero();
    }
    StartRetry(lost);
    return now;
}

void Device::Detach() {
    attached_.store(false);
    while (rendering_.load()) std::this_thread::yield();
}

void Device::Close() {
    if (stream_) CloseStream();
    closedForPause_ = false;
    lostSong_ = false;
    StopRetry(/*wait=*/false);
}

void Device::StartRetry(PaStream* lost) {
    // Ended already: a device that played the song has none running (Begin
    // waited for it, or took its stream).
    if (retrier_.joinable()) retrier_.join();
    retryStop_ = false;
    retryDone_ = false;
    ready_ = false;
    retrier_ = std::thread([this, lost, format = feed_.format_] { Retry(format, lost); });
}

void Device::Retry(Format format, PaStream* lost) {
    if (lost) {
        Pa_AbortStream(lost);
        Pa_CloseStream(lost);
    }
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRetryFirst);
    std::unique_lock lock(retryMutex_);
    while (!retryWake_.wait_for(lock, delay, [this] { return retryStop_; })) {
        lock.unlock();
        PaStream* stream = nullptr;
        const bool opened = OpenStream(format, &stream, &pendingLatency_, /*attached=*/false) == Start::Playing;
        lock.lock();
        if (opened) {
            if (retryStop_) {
                Pa_AbortStream(stream);
                Pa_CloseStream(stream);
            } else {
                pending_ = stream;
                ready_.store(true, std::memory_order_release);
            }
            break;
        }
        delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRetryMost));
    }
    retryDone_.store(true, std::memory_order_release);
}

void Device::StopRetry(bool wait) {
    if (!retrier_.joinable()) return;
    {
        std::lock_guard lock(retryMutex_);
        retryStop_ = true;
    }
    retryWake_.notify_all();
    if (ready_.exchange(false, std::memory_order_acquire)) {
        retrier_.join();
        Pa_AbortStream(pending_);
        Pa_CloseStream(pending_);
        pending_ = nullptr;
        return;
    }
    if (wait || retryDone_.load(std::memory_order_acquire)) retrier_.join();
}

// A stream that finished by itself, stopped or stopped calling back has
// lost its device (PortAudio tells nothing else when the sound server
// dies). The null sink carries the song on from the first frame not yet
// heard: the frames the device took but never played are played again,
// silently, before the queue. The device is tried again meanwhile.
Backend::Health Device::Check(Clock::time_point now) {
    if (!stream_) return Health::Fine;
    const auto sinceCallback = now - Clock::time_point(Clock::duration(lastCallback_.load()));
    if (!lost_.load() && Pa_IsStreamActive(stream_) == 1 && sinceCallback < kStallTimeout)
        return Health::Fine;
    lostSong_ = true;
    return Health::Lost;
}

bool Device::Paused(bool pause) {
    if (pause && stream_) {
        StopDevice(Clock::now());
        closedForPause_ = true;
    } else if (!pause && closedForPause_) {
        closedForPause_ = false;
        lostSong_ = OpenDevice() != Start::Playing;
        return !lostSong_;
    }
    return true;
}

void Device::CloseStream() {
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

void Device::StopDevice(Clock::time_point now) {
    const Heard heard = HeardAt(now);
    CloseStream();  // the callback is over: this thread is the consumer now
    feed_.ApplyFlush();
    feed_.StepBackTo(heard, now);
    latency_ = Clock::duration::zero();
}

int Device::Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                     PaStreamCallbackFlags, void* self) {
    auto* device = static_cast<Device*>(self);
    const auto now = Clock::now();
    device->lastCallback_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // Detach waits for a block under way, and no block starts after it.
    device->rendering_.store(true);
    if (!device->attached_.load()) {
        device->rendering_.store(false, std::memory_order_release);
        std::fill_n(static_cast<float*>(output), frames * static_cast<unsigned long>(device->streamChannels_), 0.0f);
        return paContinue;
    }
    Clock::duration delay = device->latency_;
    if (time && time->outputBufferDacTime > 0 && time->currentTime > 0) {
        const double seconds = time->outputBufferDacTime - time->currentTime;
        if (seconds >= 0 && seconds < 2)
            delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    device->feed_.Render(static_cast<float*>(output), frames, now + delay);
    device->rendering_.store(false, std::memory_order_release);
    return paContinue;
}

void Device::Finished(void* self) { static_cast<Device*>(self)->lost_ = true; }

}  // namespace out_ds
