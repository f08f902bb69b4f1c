// The platform layer on Windows: the real Win32 calls, plus the few helpers
// that Win32 offers in another shape.
#define ORVALO_PLATFORM_BUILD
#include "Platform.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace platform {

namespace {
const char* const kMessageWindowClass = "OrvaloMessageWindow";

bool registerClass() {
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kMessageWindowClass;
        // Each module that links this layer has its own copy of it: the class
        // may already be registered by another.
        return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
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

namespace {

// Whether a SID may write the program's plug-in copies anyway: the user, the
// system and the administrators, who can replace the program itself.
bool MayWrite(PSID sid, PSID user) {
    if (EqualSid(sid, user)) return true;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer)) return true;
    }
    return false;
}

struct UserSid {
    std::unique_ptr<BYTE[]> buffer;
    PSID sid = nullptr;
};

UserSid CurrentUser() {
    UserSid result;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return result;
    DWORD size = 0;
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    if (size > 0) {
        result.buffer = std::make_unique<BYTE[]>(size);
        if (GetTokenInformation(token, ::TokenUser, result.buffer.get(), size, &size))
            result.sid = reinterpret_cast<TOKEN_USER*>(result.buffer.get())->User.Sid;
    }
    CloseHandle(token);
    return result;
}

// The owner and mode checks of the POSIX side, in Windows terms: owned by the
// user (or the system or the administrators), and no access-control entry lets
// anyone else write, rename or re-permission it.
bool OnlyOwnerMayWrite(const std::string& path) {
    const UserSid user = CurrentUser();
    if (!user.sid) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // A null DACL grants everyone everything.
    bool trusted = owner && MayWrite(owner, user.sid) && dacl;
    const ACCESS_MASK writes = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA |
                               WRITE_DAC | WRITE_OWNER | DELETE;
    for (DWORD i = 0; trusted && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            trusted = false;
        } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            if ((allowed->Mask & writes) && !MayWrite(&allowed->SidStart, user.sid))
                trusted = false;
        }
    }
    LocalFree(descriptor);
    return trusted;
}

}  // namespace

// A regular file under one name only (not a directory, not a reparse point such
// as a symbolic link or junction, no second hard link that someone else could
// reach it by), that only its owner may write.
bool IsTrustedCopy(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes &
                         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                       info.nNumberOfLinks == 1;
    CloseHandle(file);
    if (plain && OnlyOwnerMayWrite(path)) return true;
    SetLastError(ERROR_ACCESS_DENIED);  // for LastLoadError
    return false;
}

}  // namespace platform
