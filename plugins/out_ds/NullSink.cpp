// The null sink: consumes the queue at the real-time rate where there is no
// device, so that time, pause, seeks and the end behave as with sound.
#include "NullSink.h"

namespace out_ds {

Backend::Start NullSink::Begin(Clock::time_point at, bool) {
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
        start_ = at;
        rendered_ = 0;
    }
    thread_ = std::thread([this] { Loop(); });
    running_.store(true, std::memory_order_release);
    return Start::Playing;
}

// What the sink took it played by the clock: only a frame taken ahead of
// the clock goes back.
Clock::time_point NullSink::End(Clock::time_point now) {
    const Heard heard = HeardAt(now);
    Stop();  // this thread is the consumer now
    feed_.ApplyFlush();
    feed_.StepBackTo(heard, now);
    return now;
}

void NullSink::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    running_.store(false);
}

void NullSink::Loop() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kNullSinkPeriod, [this] { return stop_; })) CatchUpLocked();
}

// Asking for the time or for room brings the null sink up to the moment
// too, so that a starved sink thread makes nothing lag.
void NullSink::CatchUp() {
    if (!running_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    CatchUpLocked();
}

void NullSink::CatchUpLocked() {
    const auto due = feed_.FramesIn(Clock::now() - start_);
    while (rendered_ < due) {
        const auto frames = std::min<std::uint64_t>(due - rendered_, kStagingFrames);
        const auto dueAt = start_ + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(
                                            static_cast<double>(rendered_) / feed_.format_.rate));
        feed_.Render(nullptr, static_cast<unsigned long>(frames), dueAt);
        rendered_ += frames;
    }
}

}  // namespace out_ds
