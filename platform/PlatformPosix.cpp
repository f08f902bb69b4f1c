// The platform layer on POSIX systems: dlopen for libraries, one process-wide
// message queue for posted messages, and a private temporary directory.
#define ORVALO_PLATFORM_BUILD
#include "Platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace {

thread_local std::string lastLoadError;

// Window handles are small numbers behind an opaque pointer type; a set of the
// live ones lets PostMessage refuse a window that is gone.
struct MessageQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<MSG> messages;
    std::unordered_set<std::uintptr_t> windows;
    std::uintptr_t nextWindow = 0x1000;
    HWND applicationWindow = nullptr;
    platform::MessageWakeProc wakeProc = nullptr;
    void* wakeContext = nullptr;
    // Calls of the wake hook running now, on any thread; a change of hook
    // waits for them (see SetMessageWakeProc).
    int wakesInFlight = 0;
    std::condition_variable wakeEnded;
};

// Calls of the wake hook running on this thread: a hook may change the hook.
thread_local int ownWakesInFlight = 0;

MessageQueue& queue() {
    static MessageQueue q;
    return q;
}

std::uintptr_t id(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

bool inRange(UINT message, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

}  // namespace

extern "C" {

HMODULE LoadLibrary(const char* path) {
    dlerror();
    void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
        const char* why = path ? dlerror() : "no library path";
        lastLoadError = why ? why : "unknown loader error";
    }
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        lastLoadError = "no library or no export name";
        return nullptr;
    }
    dlerror();
    void* address = dlsym(module, name);
    if (!address) {
        const char* why = dlerror();
        lastLoadError = why ? why : std::string("export not found: ") + name;
    }
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) return FALSE;
    return dlclose(module) == 0 ? TRUE : FALSE;
}

BOOL IsWindow(HWND hwnd) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return q.windows.count(id(hwnd)) ? TRUE : FALSE;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& q = queue();
    platform::MessageWakeProc wake;
    void* context;
    {
        std::lock_guard lock(q.mutex);
        if (!q.windows.count(id(hwnd))) return FALSE;
        q.messages.push_back(MSG{hwnd, message, wParam, lParam});
        wake = q.wakeProc;
        context = q.wakeContext;
        if (wake) ++q.wakesInFlight;
    }
    q.posted.notify_all();
    if (wake) {
        // Called outside the lock, so that the hook may post or peek itself.
        ++ownWakesInFlight;
        wake(context);
        --ownWakesInFlight;
        std::lock_guard lock(q.mutex);
        --q.wakesInFlight;
        q.wakeEnded.notify_all();
    }
    return TRUE;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    auto it = std::find_if(q.messages.begin(), q.messages.end(), [&](const MSG& m) {
        return (!hwnd || m.hwnd == hwnd) && inRange(m.message, filterMin, filterMax);
    });
    if (it == q.messages.end()) return FALSE;
    if (msg) *msg = *it;
    if (removeMsg & PM_REMOVE) q.messages.erase(it);
    return TRUE;
}

// The user's own directory under $TMPDIR (or /tmp): orvalo-<uid>, mode 0700.
// An existing one is used only when nobody else could have put files into it.
DWORD GetTempPath(DWORD bufferLength, char* buffer) {
    const char* base = std::getenv("TMPDIR");
    std::string root = (base && *base) ? base : "/tmp";
    // A relative one would put the slot folders wherever the program was
    // started, maybe in a folder another user made.
    if (root.front() != '/') return 0;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const uid_t uid = getuid();
    std::string dir = root + "/orvalo-" + std::to_string(uid);

    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 0;
        if (lstat(dir.c_str(), &st) != 0) return 0;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return 0;

    dir += '/';
    if (!buffer || bufferLength < dir.size() + 1) return static_cast<DWORD>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

}  // extern "C"

namespace platform {

HWND CreateMessageWindow() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    std::uintptr_t handle = q.nextWindow++;
    q.windows.insert(handle);
    return reinterpret_cast<HWND>(handle);
}

BOOL DestroyMessageWindow(HWND hwnd) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.windows.erase(id(hwnd))) return FALSE;
    // What was posted to it can no longer be delivered.
    std::erase_if(q.messages, [&](const MSG& m) { return m.hwnd == hwnd; });
    if (q.applicationWindow == hwnd) q.applicationWindow = nullptr;
    return TRUE;
}

HWND GetApplicationWindow() {
    auto& q = queue();
    {
        std::lock_guard lock(q.mutex);
        if (q.applicationWindow) return q.applicationWindow;
    }
    HWND created = CreateMessageWindow();
    std::lock_guard lock(q.mutex);
    if (!q.applicationWindow) q.applicationWindow = created;
    else q.windows.erase(id(created));
    return q.applicationWindow;
}

void SetMessageWakeProc(MessageWakeProc proc, void* context) {
    auto& q = queue();
    std::unique_lock lock(q.mutex);
    q.wakeProc = proc;
    q.wakeContext = context;
    // Once this returns, no thread is still inside the old hook with the old
    // context, which its owner may then free. Calls on this thread are the
    // caller's own: a hook that removes itself does not wait for itself.
    q.wakeEnded.wait(lock, [&] { return q.wakesInFlight == ownWakesInFlight; });
}

BOOL WaitForMessage(DWORD timeoutMs) {
    auto& q = queue();
    std::unique_lock lock(q.mutex);
    return q.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !q.messages.empty(); })
               ? TRUE
               : FALSE;
}

std::string LastLoadError() { return lastLoadError; }

bool IsTrustedCopy(const std::string& path) {
    const auto refuse = [&](const std::string& why) {
        lastLoadError = path + ": " + why;
        return false;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != getuid() && st.st_uid != 0) return refuse("owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("writable by group or others");
    // Another name for the file is the same library to the loader: a slot
    // loading it would share its globals with whatever loaded the other name.
    if (st.st_nlink > 1) return refuse("has other hard links");
    return true;
}

}  // namespace platform
