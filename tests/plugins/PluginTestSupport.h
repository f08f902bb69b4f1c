// What the plug-in tests share: where the built plug-ins and the fixture songs
// are, loading a plug-in, waiting for posted messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "WinampModules.h"

namespace plugintest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string PluginPath(const std::string& name) {
    return std::string(ORVALO_PLUGIN_DIR) + "/" + name;
}
inline std::string Fixture(const std::string& name) {
    return std::string(ORVALO_FIXTURE_DIR) + "/" + name;
}

// A plug-in library, freed when the object goes.
class Library {
public:
    explicit Library(const std::string& path) : dll_(LoadLibrary(path.c_str())) {}
    ~Library() {
        if (dll_) FreeLibrary(dll_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    In_Module* InModule() const { return Get<GetInModuleProc>(kInModuleExport); }
    Out_Module* OutModule() const { return Get<GetOutModuleProc>(kOutModuleExport); }
    HMODULE Handle() const { return dll_; }

private:
    template <typename Proc>
    auto Get(const char* name) const -> decltype(Proc()()) {
        auto proc = ExportOf<Proc>(dll_, name);
        return proc ? proc() : nullptr;
    }
    HMODULE dll_;
};

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Takes every end-of-song message queued for window; returns how many.
inline int TakeSongEnds(HWND window) {
    int count = 0;
    MSG msg;
    while (PeekMessage(&msg, window, kSongEndMessage, kSongEndMessage, PM_REMOVE)) ++count;
    return count;
}

inline bool WaitForSongEnd(HWND window, std::chrono::milliseconds timeout) {
    MSG msg;
    return WaitUntil(
        [&] { return PeekMessage(&msg, window, kSongEndMessage, kSongEndMessage, PM_REMOVE) != 0; },
        timeout);
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace plugintest
