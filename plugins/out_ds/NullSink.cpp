// The null sink: consumes the queue at the real-time rate where there is no
// device, so that time, pause, seeks and the end behave as with sound.
#include "Output.h"

namespace out_ds {

void Output::StartNullSinkLocked(Clock::time_point start) {
    {
        std::lock_guard nullLock(nullMutex_);
        nullStop_ = false;
        nullStart_ = start;
        nullRendered_ = 0;
    }
    nullSink_ = std::thread([this] { NullSinkLoop(); });
    nullRunning_.store(true, std::memory_order_release);
}

void Output::StopNullSinkLocked() {
    if (!nullSink_.joinable()) return;
    {
        std::lock_guard nullLock(nullMutex_);
        nullStop_ = true;
    }
    nullWake_.notify_all();
    nullSink_.join();
    nullRunning_.store(false);
}

// No device: consume what the device would have, on the wall clock.
void Output::NullSinkLoop() {
    std::unique_lock lock(nullMutex_);
    while (!nullWake_.wait_for(lock, kNullSinkPeriod, [this] { return nullStop_; }))
        CatchUpNullSinkLocked();
}

// Asking for the time or for room brings the null sink up to the moment
// too, so that a starved sink thread makes nothing lag.
void Output::CatchUpNullSink() {
    if (!nullRunning_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(nullMutex_);
    CatchUpNullSinkLocked();
}

void Output::CatchUpNullSinkLocked() {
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

}  // namespace out_ds
