// Records a PulseAudio monitor as it plays and stamps every chunk with the
// moment it arrived, so that what was heard can be set against what a plug-in
// reported at that moment. parec with a 10 ms latency delivers each chunk
// about 10 ms after it was played: the stamps are that much late.
// Used by the plug-in tests and the benchmarks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace plugintest {

class LiveRecorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kRate = 48000;

    // device: a monitor source, such as "out.monitor". Mono, 16-bit. server:
    // the sound server to record from, else PULSE_SERVER's.
    explicit LiveRecorder(const std::string& device, const std::string& server = "") {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string source = "--device=" + device, serverOption = "--server=" + server;
        const char* argv[] = {"parec", "--raw", "--latency-msec=10", source.c_str(), "--rate=48000",
                              "--channels=1", "--format=s16le", server.empty() ? nullptr : serverOption.c_str(),
                              nullptr};
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { Read(); });
    }
    ~LiveRecorder() { Stop(); }
    LiveRecorder(const LiveRecorder&) = delete;
    LiveRecorder& operator=(const LiveRecorder&) = delete;

    bool Running() const { return pid_ > 0; }

    // Waits until the recording runs (the first chunks arrived).
    bool WaitStarted(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (samples_.size() > kRate / 10) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // The samples so far, each with the moment it arrived.
    struct Take {
        std::vector<float> samples;
        std::vector<Clock::time_point> at;
    };
    Take Get() {
        std::lock_guard lock(mutex_);
        return {samples_, at_};
    }

    // The moments sound started (after at least quietMs of quiet) and the
    // moments it stopped (followed by quietMs of quiet), level above 0.02.
    struct Edges {
        std::vector<Clock::time_point> starts, stops;
    };
    static Edges FindEdges(const Take& take, int quietMs = 20) {
        Edges edges;
        const std::size_t quiet = static_cast<std::size_t>(kRate) * quietMs / 1000;
        std::size_t lastLoud = 0;
        bool loud = false, any = false;
        for (std::size_t i = 0; i < take.samples.size(); ++i) {
            if (std::abs(take.samples[i]) > 0.02f) {
                if (!loud && (!any || i - lastLoud > quiet)) edges.starts.push_back(take.at[i]);
                loud = any = true;
                lastLoud = i;
            } else if (loud && i - lastLoud > quiet) {
                edges.stops.push_back(take.at[lastLoud]);
                loud = false;
            }
        }
        if (loud) edges.stops.push_back(take.at[lastLoud]);
        return edges;
    }

    // Seconds of a tone at level 0.5 heard in a take: such a sine is above
    // 0.02 for all but 2.5 % of its samples (those near its zero crossings).
    static double ToneSeconds(const Take& take) {
        const double aboveThreshold = 1 - 2 / std::numbers::pi * std::asin(0.02 / 0.5);
        const auto loud = std::count_if(take.samples.begin(), take.samples.end(),
                                        [](float x) { return std::abs(x) > 0.02f; });
        return loud / aboveThreshold / kRate;
    }

private:
    void Read() {
        std::vector<std::int16_t> buffer(4096);
        for (;;) {
            const ssize_t n = read(fd_, buffer.data(), buffer.size() * sizeof(std::int16_t));
            if (n <= 0) break;
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            const std::size_t count = static_cast<std::size_t>(n) / sizeof(std::int16_t);
            // A sample arrived when its chunk did, less the time of the
            // samples that followed it in the chunk.
            for (std::size_t i = 0; i < count; ++i) {
                samples_.push_back(buffer[i] / 32768.0f);
                at_.push_back(now - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(double(count - 1 - i) / kRate)));
            }
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<Clock::time_point> at_;
};

}  // namespace plugintest
