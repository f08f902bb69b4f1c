// No device at all: consumes the queue at the real-time rate, so that time,
// pause, seeks and the end of a song behave as with sound. The last resort:
// it always plays.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Backend.h"

namespace out_ds {

// Reading the time catches the null sink up, so its own ticks can be sparse.
constexpr auto kNullSinkPeriod = std::chrono::milliseconds(20);

class NullSink final : public Backend {
public:
    explicit NullSink(Feed& feed) : Backend(feed) {}
#if defined(_WIN32)
    // Runs under the loader's lock (see Output): never wait for the thread.
    ~NullSink() override {
        if (thread_.joinable()) thread_.detach();
    }
#else
    ~NullSink() override { Stop(); }
#endif

    bool Init(bool) override { return true; }
    Start Begin(Clock::time_point at, bool opening) override;
    Clock::time_point End(Clock::time_point now) override;
    void Close() override { Stop(); }
    void CatchUp() override;
    std::string Describe(bool) override { return "none: no sound output answers, the song plays on in silence"; }

private:
    void Stop();

    // No device: consume what the device would have, on the wall clock.
    void Loop();

    void CatchUpLocked();

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;  // the consumer's side: the thread or a time reading
    Clock::time_point start_;
    std::uint64_t rendered_ = 0;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace out_ds
