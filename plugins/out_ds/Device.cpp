// PortAudio's default output device: its probe, its stream and its callback,
// and the step back when it is closed or lost.
#include "Output.h"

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

void Output::StartProbeLocked() {
    if (initialised_ || prober_.joinable()) return;
    probed_ = false;
    prober_ = std::thread([this] { InitPortAudio(); });
}

// Whether a device can be tried without waiting for the probe.
bool Output::PortAudioReady() const {
    return prober_.joinable() ? probed_.load(std::memory_order_acquire) : initialised_;
}

void Output::InitLocked() {
    if (prober_.joinable()) {
        prober_.join();
        return;
    }
    if (!initialised_) InitPortAudio();
}

void Output::InitPortAudio() {
#if defined(ORVALO_OUT_DS_PULSE)
    // This copy's own PortAudio reports a failed step ("Expression ...
    // failed") on the terminal; the output reports by its return values.
    PaUtil_SetDebugPrintFunction(&IgnorePortAudioMessage);
#endif
    QuietProbe quiet;
    initialised_ = Pa_Initialize() == paNoError;
    probed_.store(true, std::memory_order_release);
}

// PortAudio's default device, else the null sink.
Output::Device Output::OpenDeviceOrNullSink() {
    InitLocked();
    const Device device = OpenDeviceLocked();
    if (device == Device::None) StartNullSinkLocked(Clock::now());
    return device;
}

Output::Device Output::OpenDeviceLocked() {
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

// Never restarted: PortAudio hangs starting a stream whose server died.
void Output::CloseStreamLocked() {
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

// Closes the stream and takes back what it took but has not played by
// now: its frames go back in the queue and their time comes off.
void Output::StopDeviceLocked(Clock::time_point now) {
    const Heard heard = HeardAt(now);
    CloseStreamLocked();  // the callback is over: this thread is the consumer now
    ApplyFlush();
    StepBackTo(heard, now);
    latency_ = Clock::duration::zero();
}

// When the first frame of this block is heard: PortAudio's DAC time when
// it gives a plausible one, else the stream's nominal latency.
int Output::DeviceCallback(const void*, void* output, unsigned long frames,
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

void Output::DeviceFinished(void* self) { static_cast<Output*>(self)->deviceLost_ = true; }

}  // namespace out_ds
