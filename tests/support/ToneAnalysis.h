// Reading what a test recorded and measuring the tones in it: 16-bit stereo
// WAV files as parecord writes them, at 44.1 kHz. Portable: the Windows tests
// use it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace soundtest {

constexpr int kRecordRate = 44100;

// Left and right of a 16-bit stereo WAV, as parecord writes it.
struct Recording {
    std::vector<double> left, right;
};

inline Recording ReadWav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Recording r;
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) {
        std::uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        at += 8 + size + (size & 1);
    }
    for (at += 8; at + 4 <= bytes.size(); at += 4) {
        std::int16_t l, rr;
        std::memcpy(&l, &bytes[at], 2);
        std::memcpy(&rr, &bytes[at + 2], 2);
        r.left.push_back(l / 32768.0);
        r.right.push_back(rr / 32768.0);
    }
    return r;
}

// The amplitude of the sine at hz in x (Goertzel).
inline double Amplitude(const std::vector<double>& x, double hz) {
    if (x.empty()) return 0;
    const double w = 2 * std::numbers::pi * hz / kRecordRate;
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / x.size();
}

// The last `seconds` of x, or all of it when shorter.
inline std::vector<double> Tail(const std::vector<double>& x, double seconds) {
    const auto n = std::min(x.size(), static_cast<std::size_t>(seconds * kRecordRate));
    return {x.end() - static_cast<std::ptrdiff_t>(n), x.end()};
}

inline double Peak(const std::vector<double>& x) {
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    return peak;
}

// The middle second of where the sound is, from both channels' point of view.
inline std::vector<double> MiddleSecond(const std::vector<double>& x, const Recording& r) {
    std::size_t first = r.left.size(), last = 0;
    for (std::size_t i = 0; i < r.left.size(); ++i)
        if (std::abs(r.left[i]) > 0.01 || std::abs(r.right[i]) > 0.01) {
            first = std::min(first, i);
            last = i;
        }
    if (last < first + kRecordRate) return {};
    const std::size_t middle = (first + last) / 2;
    return {x.begin() + middle - kRecordRate / 2, x.begin() + middle + kRecordRate / 2};
}

// The strongest frequency between 100 Hz and 4 kHz, to 1 Hz.
inline double DominantHz(const std::vector<double>& x) {
    double best = 100;
    for (double hz = 100; hz <= 4000; hz += 10)
        if (Amplitude(x, hz) > Amplitude(x, best)) best = hz;
    const double coarse = best;
    for (double hz = coarse - 10; hz <= coarse + 10; hz += 1)
        if (Amplitude(x, hz) > Amplitude(x, best)) best = hz;
    return best;
}

}  // namespace soundtest
