// PortAudio's default output device: its probe, its stream and its callback,
// and the step back when it is closed or lost.
#include "Device.h"

#include <algorithm>
#include <utility>

#include "KeepLoaded.h"
#include "QuietProbe.h"

#if defined(ORVALO_OUT_DS_PULSE)
// Linked from PortAudio's archive into this copy alone.
extern "C" void PaUtil_SetDebugPrintFunction(void (*print)(const char*));
#endif

namespace out_ds {

namespace {
#if defined(ORVALO_OUT_DS_PULSE)
void IgnorePortAudioMessage(const char*) {}
#endif

// An output device as the user chooses it: its name, and the system's way
// to it (Windows lists most devices once per host API).
std::string DeviceLabel(const PaDeviceInfo& info) {
    std::string label = info.name ? info.name : "";
    if (const PaHostApiInfo* api = Pa_GetHostApiInfo(info.hostApi); api && api->name)
        label += std::string(" (") + api->name + ")";
    return label;
}
}  // namespace

bool Device::Init(bool covered) {
    // The last Quit is still being finished: no device until it is.
    if (leftover_.load(std::memory_order_acquire)) return false;
#if defined(ORVALO_OUT_DS_PULSE)
    if (!covered) StartProbe();
#else
    (void)covered;
    InitLocked();
#endif
    return false;
}

void Device::Quit() {
    if (leftover_.load(std::memory_order_acquire)) return;
    StopRetry(/*wait=*/false);
    const auto finish = [this] {
        if (retrier_.joinable()) retrier_.join();
        if (prober_.joinable()) prober_.join();
        if (initialised_) Pa_Terminate();
        initialised_ = false;
    };
    if (Settle(kSettleWait)) {
        finish();
        return;
    }
    // A stream's close (or the probe) hangs: the slot does not wait for it.
    leftover_.store(true, std::memory_order_release);
    RunKeepingTheCopyLoaded([this, finish] {
        finish();
        leftover_.store(false, std::memory_order_release);
    });
}

bool Device::Settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(retryMutex_);
    return doneWake_.wait_for(lock, limit, [this] {
        return retryDone_.load(std::memory_order_acquire) &&
               (!prober_.joinable() || probed_.load(std::memory_order_acquire));
    });
}

void Device::StartProbe() {
    if (initialised_ || prober_.joinable()) return;
    probed_ = false;
    prober_ = std::thread([this] { InitPortAudio(); });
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
    std::vector<std::string> devices;
    for (PaDeviceIndex i = 0; initialised_ && i < Pa_GetDeviceCount(); ++i)
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i); info && info->maxOutputChannels > 0)
            devices.push_back(DeviceLabel(*info));
    {
        std::lock_guard names(nameMutex_);
        devices_ = std::move(devices);
    }
    std::lock_guard lock(retryMutex_);
    probed_.store(true, std::memory_order_release);
    doneWake_.notify_all();
    retryWake_.notify_all();
}

Backend::Start Device::Begin(Clock::time_point, bool opening) {
    if (leftover_.load(std::memory_order_acquire)) return Start::None;
    closedForPause_ = false;
    lostSong_ = false;
    // The device is back: its stream has played silence since, and takes
    // the song from the first frame not heard.
    if (ready_.load(std::memory_order_acquire)) {
        TakePending();
        return Start::Playing;
    }
    if (!opening) {
        // A hand-over: the caller may be the decoder's thread, with the
        // host's lock, and a device's open may block. The retrier opens it
        // (after the probe, started here if it never ran), and the song
        // comes back to it from there (Back).
        StartProbe();
        StartRetry(/*now=*/true);
        return Start::None;
    }
    if (retrier_.joinable()) {
        // Open waits a while for the streams it closes and a try under way;
        // one that hangs brings the device back by itself once it is done.
        StopRetry(/*wait=*/false);
        if (!Settle(kSettleWait)) {
            StartRetry(/*now=*/false);
            return Start::None;
        }
        if (retrier_.joinable()) retrier_.join();
    }
    InitLocked();
    return OpenDevice();
}

void Device::TakePending() {
    ready_.store(false, std::memory_order_relaxed);
    // It ends once its stream is ready: it was given nothing to close since
    // (the song had no stream to let go).
    retrier_.join();
    stream_ = std::exchange(pending_, nullptr);
    latency_ = pendingLatency_;
    lastCallback_ = Clock::now().time_since_epoch().count();
    attached_.store(true, std::memory_order_release);
}

Backend::Start Device::OpenDevice() {
    latency_ = Clock::duration::zero();
    return OpenStream(feed_.format_, &stream_, &latency_, /*attached=*/true);
}

Backend::Start Device::OpenStream(const Format& format, PaStream** stream, Clock::duration* latency,
                                  bool attached) {
    if (!initialised_) return Start::None;
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    {
        // The chosen device while the system has it, else the default.
        std::lock_guard lock(nameMutex_);
        for (PaDeviceIndex i = 0; !chosen_.empty() && i < Pa_GetDeviceCount(); ++i)
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                info && info->maxOutputChannels > 0 && chosen_ == DeviceLabel(*info)) {
                device = i;
                break;
            }
    }
    if (device == paNoDevice) return Start::None;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) return Start::None;

    {
        std::lock_guard lock(nameMutex_);
        deviceName_ = DeviceLabel(*info);
    }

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

std::string Device::Describe(bool playing) {
    std::lock_guard lock(nameMutex_);
    if (playing && !deviceName_.empty()) return "sound device: " + deviceName_;
    return chosen_.empty() ? "the system's default sound device" : "sound device: " + chosen_;
}

Clock::time_point Device::End(Clock::time_point now) {
    closedForPause_ = false;
    if (stream_) Release(now);
    // Lost: the device is tried again until it comes back; one left for the
    // chosen device, at once.
    if (std::exchange(lostSong_, false)) StartRetry(/*now=*/std::exchange(moving_, false));
    return now;
}

void Device::Detach() {
    attached_.store(false);
    while (rendering_.load()) std::this_thread::yield();
}

void Device::Release(Clock::time_point now) {
    const Heard heard = HeardAt(now);
    Detach();  // this thread is the consumer now
    CloseLater(std::exchange(stream_, nullptr));
    feed_.ApplyFlush();
    feed_.StepBackTo(heard, now);
    latency_ = Clock::duration::zero();
}

void Device::Close() {
    // The last Quit's thread has the retrier; this copy plays on no device.
    if (leftover_.load(std::memory_order_acquire)) return;
    if (stream_) {
        Detach();
        CloseLater(std::exchange(stream_, nullptr));
    }
    closedForPause_ = false;
    lostSong_ = false;
    StopRetry(/*wait=*/false);
}

void Device::WakeRetrier(std::unique_lock<std::mutex>& lock) {
    if (!retryDone_.load(std::memory_order_relaxed)) {
        retryWake_.notify_all();
        return;
    }
    // It set retryDone_ under the lock and only returns from here on.
    if (retrier_.joinable()) retrier_.join();
    (void)lock;
    retryDone_.store(false, std::memory_order_relaxed);
    retrier_ = std::thread([this] { Work(); });
}

void Device::CloseLater(PaStream* stream) {
    std::unique_lock lock(retryMutex_);
    closing_.push_back(stream);
    WakeRetrier(lock);
}

void Device::StartRetry(bool now) {
    std::unique_lock lock(retryMutex_);
    // Got already: Back tells.
    if (ready_.load(std::memory_order_acquire)) return;
    retryFormat_ = feed_.format_;
    retryStop_ = false;
    retryWanted_ = true;
    retryNow_ = retryNow_ || now;
    WakeRetrier(lock);
}

void Device::Work() {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRetryFirst);
    std::unique_lock lock(retryMutex_);
    for (;;) {
        if (!closing_.empty()) {
            PaStream* stream = closing_.back();
            closing_.pop_back();
            lock.unlock();
            Pa_AbortStream(stream);
            Pa_CloseStream(stream);
            lock.lock();
            continue;
        }
        if (retryStop_ || !retryWanted_) break;
        // A hand-over started the probe: no device before it is done.
        if (!probed_.load(std::memory_order_acquire)) {
            retryWake_.wait(lock, [this] {
                return retryStop_ || probed_.load(std::memory_order_acquire) || !closing_.empty();
            });
            continue;
        }
        if (!std::exchange(retryNow_, false) &&
            retryWake_.wait_for(lock, delay, [this] { return retryStop_ || retryNow_ || !closing_.empty(); }))
            continue;
        const Format format = retryFormat_;
        lock.unlock();
        PaStream* stream = nullptr;
        Clock::duration latency{};
        const bool opened = OpenStream(format, &stream, &latency, /*attached=*/false) == Start::Playing;
        lock.lock();
        if (!opened) {
            delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kDeviceRetryMost));
        } else if (retryStop_) {
            closing_.push_back(stream);
        } else {
            pending_ = stream;
            pendingLatency_ = latency;
            retryWanted_ = false;
            ready_.store(true, std::memory_order_release);
            readyWake_.notify_all();
        }
    }
    retryDone_.store(true, std::memory_order_release);
    doneWake_.notify_all();
}

void Device::StopRetry(bool wait) {
    {
        std::unique_lock lock(retryMutex_);
        retryStop_ = true;
        retryWanted_ = false;
        retryNow_ = false;
        if (ready_.exchange(false, std::memory_order_acquire)) closing_.push_back(std::exchange(pending_, nullptr));
        if (!closing_.empty()) WakeRetrier(lock);
        else retryWake_.notify_all();
    }
    if (retrier_.joinable() && (wait || retryDone_.load(std::memory_order_acquire))) retrier_.join();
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

std::vector<OutputPlace> Device::Places() {
#if defined(ORVALO_OUT_DS_PULSE)
    return {};  // the sound server's outputs are the choice
#else
    std::lock_guard lock(nameMutex_);
    std::vector<OutputPlace> places{{"", "Default", true}};
    for (const std::string& name : devices_) places.push_back({name, name, true});
    if (!chosen_.empty() && std::find(devices_.begin(), devices_.end(), chosen_) == devices_.end())
        places.push_back({chosen_, chosen_ + " (not connected)", false});
    return places;
#endif
}

std::string Device::Chosen() {
    std::lock_guard lock(nameMutex_);
    return chosen_;
}

void Device::Choose(const std::string& name) {
    {
        std::lock_guard lock(nameMutex_);
        if (chosen_ == name) return;
        chosen_ = name;
    }
    // A song on the device goes to the chosen one: the device's stream is let
    // go as a lost one is, and the retrier opens the chosen device at once.
#if !defined(ORVALO_OUT_DS_PULSE)
    if (stream_) {
        moving_ = true;
        lost_ = true;
    }
#endif
}

bool Device::Paused(bool pause) {
    if (pause && stream_) {
        Release(Clock::now());
        closedForPause_ = true;
    } else if (!pause && closedForPause_) {
        closedForPause_ = false;
        StartRetry(/*now=*/true);
        {
            std::unique_lock lock(retryMutex_);
            readyWake_.wait_for(lock, kResumeWait, [this] { return ready_.load(std::memory_order_acquire); });
        }
        if (ready_.load(std::memory_order_acquire)) {
            TakePending();
        } else {
            // Not open yet (its server may hang): lost until it is.
            lostSong_ = true;
            return false;
        }
    }
    return true;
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
        std::fill_n(static_cast<float*>(output), frames * static_cast<unsigned long>(device->streamChannels_.load()),
                    0.0f);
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
