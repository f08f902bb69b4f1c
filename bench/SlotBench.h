// What the benchmarks of the real plug-ins share: loading the slots, waiting
// for their songs' ends, and reading the sound server's log. Needs
// ORVALO_PLUGIN_DIR, the folder of in_mp3.dll and out_ds.dll.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "WinampIOPlugins.h"

namespace bench {

inline std::string Plugin(const char* name) { return std::string(ORVALO_PLUGIN_DIR) + "/" + name; }

// Sleeps until every window has had its end message; the waiting must not
// cost the process CPU of its own.
inline bool WaitForEnds(std::vector<HWND> windows, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    MSG msg;
    while (!windows.empty()) {
        while (PeekMessage(&msg, nullptr, kSongEndMessage, kSongEndMessage, PM_REMOVE))
            std::erase(windows, msg.hwnd);
        if (windows.empty()) break;
        if (Clock::now() > deadline) return false;
        platform::WaitForMessage(500);
    }
    return true;
}

// Loads and opens one song in each of the eight slots, each slot reporting
// its end to a window of its own.
inline bool OpenEight(TChannels& channels, const std::string& temp, const std::vector<std::string>& files,
                      std::array<HWND, kPlayerCount>& windows) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        if (!LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return false;
        InstallHostStubs(channels.Players[n]);
        if (!OpenSong(channels, n, files[n - 1], 255)) return false;
        windows[n - 1] = platform::CreateMessageWindow();
        channels.Players[n].InModule->hMainWindow = windows[n - 1];
    }
    return true;
}

// Unloads the eight slots; the seconds of audio their songs held.
inline double UnloadEight(TChannels& channels) {
    double audio = 0;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) audio += channels.Players[n].InModule->GetLength() / 1000.0;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) UnloadPlayer(channels, n);
    return audio;
}

// Lines of the PulseAudio server log that tell of a stream running dry.
inline long CountUnderruns(const std::string& log) {
    std::ifstream in(log);
    long count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find("Implicit underrun") != std::string::npos;
    return count;
}

// Underruns the server logs between half a second after now and half a
// second before the songs end.
inline long UnderrunsWhilePlaying(const std::string& log, int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = CountUnderruns(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 - 1000));
    return CountUnderruns(log) - before;
}

}  // namespace bench
