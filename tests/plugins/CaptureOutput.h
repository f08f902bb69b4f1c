// An output module that keeps the PCM it is given, as much as `limit` lets it
// take: what the input plug-in decodes, without real time. GetOutputTime is
// what it took, so the decoder never waits for it to play.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "WinampModules.h"

namespace plugintest {

struct Capture {
    std::mutex mutex;
    std::vector<short> pcm;  // since Open
    int rate = 44100, channels = 2;
    std::atomic<std::size_t> limit{~std::size_t{0}};  // samples

    std::size_t Samples() {
        std::lock_guard lock(mutex);
        return pcm.size();
    }
    std::vector<short> Take() {
        std::lock_guard lock(mutex);
        return pcm;
    }
};

inline Capture capture;

namespace capture_output {

inline int Open(int rate, int channels, int, int, int) {
    std::lock_guard lock(capture.mutex);
    capture.pcm.clear();
    capture.rate = rate, capture.channels = channels;
    return 0;
}
inline int Write(char* buffer, int bytes) {
    std::lock_guard lock(capture.mutex);
    const auto* samples = reinterpret_cast<const short*>(buffer);
    capture.pcm.insert(capture.pcm.end(), samples, samples + bytes / 2);
    return 0;
}
inline int CanWrite() {
    std::lock_guard lock(capture.mutex);
    const std::size_t limit = capture.limit;
    if (limit <= capture.pcm.size()) return 0;
    return static_cast<int>(std::min<std::size_t>((limit - capture.pcm.size()) * 2, 1 << 30));
}
inline int WrittenMs() {
    std::lock_guard lock(capture.mutex);
    return static_cast<int>(capture.pcm.size() / capture.channels * 1000 / capture.rate);
}
inline int Zero() { return 0; }
inline int ZeroOf(int) { return 0; }
inline void Nothing() {}
inline void NothingOf(int) {}
inline void NoWindow(HWND) {}
inline char description[] = "capturing output";

}  // namespace capture_output

inline Out_Module captureOutput = {
    OUT_VER, capture_output::description, 1, nullptr, nullptr,
    capture_output::NoWindow, capture_output::NoWindow, capture_output::Nothing, capture_output::Nothing,
    capture_output::Open, capture_output::Nothing, capture_output::Write, capture_output::CanWrite,
    capture_output::Zero, capture_output::ZeroOf, capture_output::NothingOf, capture_output::NothingOf,
    capture_output::NothingOf, capture_output::WrittenMs, capture_output::WrittenMs};

inline double Rms(const std::vector<short>& pcm, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(pcm[i]) * pcm[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The largest step from one sample to the next of the same channel.
inline int LargestStep(const std::vector<short>& pcm, int channels) {
    int largest = 0;
    for (std::size_t i = static_cast<std::size_t>(channels); i < pcm.size(); ++i)
        largest = std::max(largest, std::abs(pcm[i] - pcm[i - static_cast<std::size_t>(channels)]));
    return largest;
}

}  // namespace plugintest
