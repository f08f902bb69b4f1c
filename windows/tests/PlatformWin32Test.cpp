// The platform layer's Win32 side: posted messages across threads, the
// application window, library loading, the temporary directory and the
// checks on plug-in copies.
#include <aclapi.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Win32TestSupport.h"

namespace {

using namespace win32test;
using namespace std::chrono_literals;

// Removes every message waiting in this thread's queue without dispatching it, so that the tests
// that count messages and check their order start from an empty queue.
void DrainQueue() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST(Messages, PostedFromAnotherThreadWakeTheWaiterAndKeepTheirOrder) {
    DrainQueue();
    HWND window = platform::CreateMessageWindow();
    ASSERT_TRUE(IsWindow(window));

    // After 50 ms the other thread posts three WM_USER + 2 messages with wParam 0, 1 and 2; the
    // lParam of -8 checks that a negative value comes through unchanged.
    std::thread plugin([&] {
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostMessageA(window, WM_USER + 2, i, -8));
    });
    const auto start = Clock::now();
    // The wait is given a long timeout, so if it returns within 5 s, it was woken by the post.
    EXPECT_TRUE(platform::WaitForMessage(10000));
    EXPECT_LT(Clock::now() - start, 5s) << "woke at the timeout, not at the post";
    plugin.join();

    MSG msg{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, window);
        // 1026 is WM_USER (1024) plus 2.
        EXPECT_EQ(msg.message, 1026u);
        EXPECT_EQ(msg.wParam, WPARAM(i));
        EXPECT_EQ(msg.lParam, -8);
    }
    // Once the three messages are taken, the queue is empty and a short wait finds nothing.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(platform::WaitForMessage(20));
    EXPECT_TRUE(platform::DestroyMessageWindow(window));
}

TEST(Messages, PeekFiltersByWindowAndRange) {
    DrainQueue();
    HWND a = platform::CreateMessageWindow();
    HWND b = platform::CreateMessageWindow();
    ASSERT_NE(a, b);
    PostMessageA(a, WM_USER + 1, 0, 0);
    PostMessageA(b, WM_USER + 2, 0, 0);
    PostMessageA(a, WM_USER + 3, 0, 0);

    MSG msg{};
    // Filtering by window b takes b's message even though a's was posted earlier.
    ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 2));
    // A range filter with PM_NOREMOVE finds WM_USER + 3 but leaves it queued, so the unfiltered
    // removals below still return a's messages in the order they were posted.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 3));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 1));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 3));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    platform::DestroyMessageWindow(a);
    platform::DestroyMessageWindow(b);
}

TEST(Messages, NoPostToAWindowThatIsGoneAndOneApplicationWindow) {
    HWND window = platform::CreateMessageWindow();
    // After it is destroyed, the handle is invalid: posting to it fails, and destroying it a
    // second time returns false.
    EXPECT_TRUE(platform::DestroyMessageWindow(window));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageA(window, 1026, 0, 0));
    EXPECT_FALSE(platform::DestroyMessageWindow(window));

    HWND app = platform::GetApplicationWindow();
    EXPECT_TRUE(IsWindow(app));
    // Each call returns the same application window.
    EXPECT_EQ(platform::GetApplicationWindow(), app);
}

TEST(Libraries, FailuresGiveNullAndAReason) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("C:\\nonexistent\\in_mp3.dll"), nullptr);
    EXPECT_FALSE(platform::LastLoadError().empty());

    // no_export.dll loads but does not export the plug-in entry point; a failed lookup must also
    // leave a reason for LastLoadError to report.
    const std::string noExport = (ProgramFolder() / "Plugins" / "no_export.dll").string();
    HMODULE lib = LoadLibraryA(noExport.c_str());
    ASSERT_NE(lib, nullptr) << platform::LastLoadError();
    EXPECT_EQ(GetProcAddress(lib, "winampGetInModule2"), nullptr);
    EXPECT_FALSE(platform::LastLoadError().empty());
    EXPECT_NE(GetProcAddress(lib, "orvaloNotAPlugin"), nullptr);
    EXPECT_TRUE(FreeLibrary(lib));
}

TEST(TempPath, IsTheWindowsTemporaryDirectory) {
    char buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof buffer, buffer);
    ASSERT_GT(n, 0u);
    // GetTempPathA returns the length without the terminating null, so the expected string is
    // built from exactly n characters.
    const std::string expected(buffer, n);
    EXPECT_EQ(platform::TempPath(), expected);
    EXPECT_EQ(expected.back(), '\\');
    EXPECT_TRUE(fs::is_directory(expected));

    // It follows TMP, as Windows' own does.
    TempFolder folder;
    char saved[MAX_PATH + 1] = {};
    // TMP is saved if it is set; passing nullptr when restoring deletes the variable again.
    const bool hadTmp = GetEnvironmentVariableA("TMP", saved, sizeof saved) > 0;
    SetEnvironmentVariableA("TMP", folder.Path().string().c_str());
    // TMP is given without a trailing separator, yet TempPath must return it with one, just as
    // Dir() does.
    EXPECT_EQ(platform::TempPath(), folder.Dir());
    SetEnvironmentVariableA("TMP", hadTmp ? saved : nullptr);
}

// Gives Everyone write access to path, through its access-control list.
bool LetEveryoneWrite(const std::string& path) {
    PACL old = nullptr, updated = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // old points into descriptor, so only descriptor is freed at the end, never old.
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &old, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // ptstrName takes a writable char pointer, so the trustee name is kept in a writable array.
    char everyone[] = "EVERYONE";
    EXPLICIT_ACCESS_A access{};
    access.grfAccessPermissions = FILE_GENERIC_WRITE;
    access.grfAccessMode = GRANT_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = everyone;
    // SetEntriesInAclA merges the grant into a new list in updated, leaving old unchanged; updated
    // is then set as the file's list.
    bool done = SetEntriesInAclA(1, &access, old, &updated) == ERROR_SUCCESS &&
                SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, updated,
                                      nullptr) == ERROR_SUCCESS;
    // updated is null if SetEntriesInAclA failed, and LocalFree accepts null.
    LocalFree(updated);
    LocalFree(descriptor);
    return done;
}

TEST(TrustedCopy, OnlyAPlainFileOnlyItsOwnerMayWrite) {
    TempFolder folder;
    const std::string source = (ProgramFolder() / "Plugins" / "no_export.dll").string();
    const std::string copy = (folder.Path() / "in_mp3.dll").string();
    ASSERT_TRUE(CopyFileA(source.c_str(), copy.c_str(), TRUE));
    // A fresh copy with one name and default access passes; a missing file and a directory do not.
    EXPECT_TRUE(platform::IsTrustedCopy(copy));

    EXPECT_FALSE(platform::IsTrustedCopy((folder.Path() / "missing.dll").string()));
    EXPECT_FALSE(platform::IsTrustedCopy(folder.Path().string()));

    // A second name for the file: whoever holds it could change the copy.
    const std::string link = (folder.Path() / "second-name.dll").string();
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), copy.c_str(), nullptr));
    EXPECT_FALSE(platform::IsTrustedCopy(copy));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(DeleteFileA(link.c_str()));
    EXPECT_TRUE(platform::IsTrustedCopy(copy));

    // Once Everyone can write to it, the copy is no longer accepted.
    ASSERT_TRUE(LetEveryoneWrite(copy));
    EXPECT_FALSE(platform::IsTrustedCopy(copy));
}

}  // namespace
