// The platform layer on Windows: the real Win32 calls, plus the few helpers
// that Win32 offers in another shape.
#include "Platform.h"

namespace platform {

namespace {
const char* const kMessageWindowClass = "OrvaloMessageWindow";

bool registerClass() {
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kMessageWindowClass;
        return RegisterClassA(&wc) != 0;
    }();
    return registered;
}
}  // namespace

HWND CreateMessageWindow() {
    if (!registerClass()) return nullptr;
    return CreateWindowExA(0, kMessageWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

BOOL DestroyMessageWindow(HWND hwnd) { return DestroyWindow(hwnd); }

HWND GetApplicationWindow() {
    static HWND window = CreateMessageWindow();
    return window;
}

// The GUI thread runs a real Win32 message loop: nothing needs waking.
void SetMessageWakeProc(MessageWakeProc, void*) {}

BOOL WaitForMessage(DWORD timeoutMs) {
    MSG msg;
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return TRUE;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_POSTMESSAGE);
    return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

std::string LastLoadError() {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             GetLastError(), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
    return std::string(text, n);
}

bool IsTrustedCopy(const std::string&) { return true; }

}  // namespace platform
