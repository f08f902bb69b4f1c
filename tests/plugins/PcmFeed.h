// Songs of PCM fed to an output plug-in: a tone, written whole as room comes.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stop_token>
#include <thread>
#include <algorithm>
#include <vector>

#include "WinampModules.h"

namespace plugintest {

// 16-bit stereo: a 440 Hz tone at amplitude 0.5.
inline std::vector<char> Tone(int ms, int rate = 44100) {
    std::vector<char> pcm;
    const int frames = rate * ms / 1000;
    pcm.reserve(static_cast<std::size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(16383 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
        for (int channel = 0; channel < 2; ++channel) {
            pcm.push_back(static_cast<char>(v & 0xff));
            pcm.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    return pcm;
}

// Writes the whole of pcm (16-bit stereo) as room comes, or until stopped.
inline void WriteAll(Out_Module* out, const std::vector<char>& pcm, std::stop_token stop = {}) {
    std::size_t done = 0;
    while (done < pcm.size() && !stop.stop_requested()) {
        const int room = std::min<int>(out->CanWrite(), static_cast<int>(pcm.size() - done)) / 4 * 4;
        if (room > 0 && out->Write(const_cast<char*>(pcm.data() + done), room) == 0)
            done += static_cast<std::size_t>(room);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace plugintest
