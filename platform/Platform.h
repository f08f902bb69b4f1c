// Orvalo's platform layer: the handful of Win32 calls the host and the plug-ins
// make, under their Win32 names and with their Win32 meaning.
//
// On Windows this header is a thin veneer over <windows.h>. Elsewhere the calls
// are implemented by liborvalo_platform, one shared library that the host and
// every plug-in copy link, so that a plug-in's thread and the host's GUI thread
// post to and read from one and the same message queue.
//
// Threads: PostMessage may be called from any thread. PeekMessage, window
// creation and destruction belong to the GUI thread, as on Windows (the Linux
// implementation is nevertheless safe from any thread). The process has one
// queue, the GUI thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// On Windows the layer is a static library: the program imports nothing but
// the system's DLLs. Where it is built as a DLL of its own, its functions are
// exported when it is built and imported by everything that links it.
#if defined(ORVALO_PLATFORM_STATIC)
#define ORVALO_PLATFORM_API
#elif defined(ORVALO_PLATFORM_BUILD)
#define ORVALO_PLATFORM_API __declspec(dllexport)
#else
#define ORVALO_PLATFORM_API __declspec(dllimport)
#endif

#else  // !_WIN32

#if defined(ORVALO_PLATFORM_BUILD)
#define ORVALO_PLATFORM_API __attribute__((visibility("default")))
#else
#define ORVALO_PLATFORM_API
#endif

// Opaque handles: never dereferenced, only compared and passed back.
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef int BOOL;
typedef unsigned int UINT;
typedef std::uint32_t DWORD;  // 32 bits, as on Windows
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef void (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WM_USER 0x0400
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define MAX_PATH 260

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

extern "C" {

// Dynamic libraries: dlopen(path, RTLD_NOW | RTLD_LOCAL). Open by absolute
// path: a bare name would match an already loaded library's soname.
ORVALO_PLATFORM_API HMODULE LoadLibrary(const char* path);
ORVALO_PLATFORM_API FARPROC GetProcAddress(HMODULE module, const char* name);
ORVALO_PLATFORM_API BOOL FreeLibrary(HMODULE module);

// Posted messages. PostMessage fails (FALSE) for a window that does not exist
// or has been destroyed. PeekMessage filters by window (null: any) and by
// message range (0, 0: all); with PM_REMOVE it takes the message off the queue.
ORVALO_PLATFORM_API BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
ORVALO_PLATFORM_API BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax,
                                     UINT removeMsg);
ORVALO_PLATFORM_API BOOL IsWindow(HWND hwnd);

// Temporary path, with a trailing '/': a private folder under $TMPDIR, or under
// /tmp when TMPDIR is unset or empty. Returns the length written (without the
// terminator), the size needed (with it) when the buffer is too small, or 0 on
// failure, which includes a relative TMPDIR.
ORVALO_PLATFORM_API DWORD GetTempPath(DWORD bufferLength, char* buffer);

}  // extern "C"

// Shared code calls the A forms, as on Windows, where a UNICODE define would
// turn the plain names into the wide-character ones.
inline HMODULE LoadLibraryA(const char* path) { return LoadLibrary(path); }
inline DWORD GetTempPathA(DWORD bufferLength, char* buffer) { return GetTempPath(bufferLength, buffer); }

#endif  // _WIN32

static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits, as on Windows");

// Calls Win32 has in another shape, the same on every platform.
namespace platform {

// A window that only receives posted messages (a slot panel's, for example).
ORVALO_PLATFORM_API HWND CreateMessageWindow();
ORVALO_PLATFORM_API BOOL DestroyMessageWindow(HWND hwnd);

// The stand-in for the framework's hidden application window: created on first
// use, alive until the process ends.
ORVALO_PLATFORM_API HWND GetApplicationWindow();

// Called on the posting thread after every successful PostMessage, so that a
// GUI loop that is not a Win32 loop can be woken to drain the queue. One hook
// per process; null removes it. Replacing or removing the hook waits until no
// other thread is still inside the old one, so its context may be freed as
// soon as this returns; the hook must therefore never wait for the thread that
// replaces it. A hook may replace itself.
typedef void (*MessageWakeProc)(void* context);
ORVALO_PLATFORM_API void SetMessageWakeProc(MessageWakeProc proc, void* context);

// Blocks until the queue holds a message or the timeout passes; TRUE when a
// message is waiting.
ORVALO_PLATFORM_API BOOL WaitForMessage(DWORD timeoutMs);

// The reason for the last failed LoadLibrary, GetProcAddress or IsTrustedCopy
// on this thread, for a message.
ORVALO_PLATFORM_API std::string LastLoadError();

// GetTempPath as a string; empty when it fails.
ORVALO_PLATFORM_API std::string TempPath();

// A plug-in copy may be loaded only when nobody but its owner (the user, or
// root) could have written it and it is a file of its own: a regular file, not
// a symbolic link, not writable by group or others, with no other hard link.
// On Windows: a plain file under one name (no directory, link, junction or
// second hard link), owned by the user (or the system or the administrators),
// whose access-control list lets nobody else write it. When false,
// LastLoadError says why.
ORVALO_PLATFORM_API bool IsTrustedCopy(const std::string& path);

}  // namespace platform
