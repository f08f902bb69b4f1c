// What the Windows tests share: a private folder in the Windows temporary
// directory, the folder of the running program, and a message loop with a hook.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform.h"

namespace win32test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline fs::path ProgramFolder() {
    char file[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, file, sizeof file);
    return fs::path(file).parent_path();
}

// A fresh folder below platform::TempPath(), removed with the object.
class TempFolder {
public:
    TempFolder() {
        const std::string base = platform::TempPath();
        for (unsigned n = GetTickCount(); path_.empty(); ++n) {
            const fs::path candidate = base + "orvalo-test-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(n);
            if (CreateDirectoryA(candidate.string().c_str(), nullptr)) path_ = candidate;
            else if (GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }
    // As LoadPlayer takes it: with a trailing separator.
    std::string Dir() const { return path_.string() + "\\"; }

private:
    fs::path path_;
};

// The application's message loop, as the console runs it: every message taken
// from the queue is offered to the hook first; one the hook handles is not
// dispatched. Runs until until() holds or the timeout passes.
inline bool RunMessageLoop(const std::function<void(MSG&, bool&)>& hook,
                           const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!until()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            bool handled = false;
            hook(msg, handled);
            if (!handled) DispatchMessageA(&msg);
        }
    }
    return true;
}

}  // namespace win32test
