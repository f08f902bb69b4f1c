// in_mp3's native dialogs under Wine, as the host opens them (Config and
// About with its window as owner): the settings changed with keys sent to the
// focused control, and the level they set heard in the PCM the plug-in
// decodes. Needs a display (in_mp3_settings.sh gives it an X server of its
// own); with ORVALO_IN_MP3_SHOT set to a Unix path, a screenshot of the
// screen with the settings dialog open is saved there.
#include "Platform.h"  // <windows.h>, as the platform layer includes it

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "CaptureOutput.h"
#include "PluginTestSupport.h"
#include "Win32TestSupport.h"

namespace {

using namespace plugintest;
using namespace std::chrono_literals;

constexpr int kModeId = 101;  // the settings dialog's mode list

HWND FindDialog(const wchar_t* title, std::chrono::milliseconds timeout) {
    HWND dialog = nullptr;
    WaitUntil([&] { return (dialog = FindWindowW(L"#32770", title)) != nullptr && IsWindowVisible(dialog); },
              timeout);
    return dialog;
}

// A key as the keyboard gives it to the window with the focus.
void Press(HWND focus, UINT key) {
    PostMessageW(focus, WM_KEYDOWN, key, 1);
    PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
}

HWND FocusOf(DWORD thread) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

// Takes a screenshot of `window` from the X server's root window, through a Unix shell
// (Wine gives no handle of a Unix process to wait on: the file's arrival,
// renamed whole, says it is done).
bool Screenshot(HWND window, const std::string& unixPath) {
    // Painted whole first (the dialog's thread paints its controls as it gets to them).
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::this_thread::sleep_for(500ms);
    RECT r{};
    GetWindowRect(window, &r);  // the Wine desktop's coordinates are the screen's
    const std::string crop = std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) + "+" +
                             std::to_string(r.left) + "+" + std::to_string(r.top);
    std::string commandLine = "/bin/sh -c \"import -window root -crop " + crop + " '" + unixPath +
                              ".tmp.png' && mv '" + unixPath + ".tmp.png' '" + unixPath + "'\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};  // not closed: Wine fills nothing in for a Unix program
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    const std::string windowsPath = "Z:" + unixPath;  // Z: is the Unix root in a Wine prefix
    return WaitUntil([&] { return GetFileAttributesA(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES; }, 20s);
}

// Collects the text of a window's static controls (a message box's message).
BOOL CALLBACK CollectStaticText(HWND child, LPARAM out) {
    wchar_t cls[32] = {}, buffer[1024] = {};
    GetClassNameW(child, cls, 32);
    if (lstrcmpiW(cls, L"Static") == 0 && GetWindowTextW(child, buffer, 1024) > 0)
        *reinterpret_cast<std::wstring*>(out) += buffer;
    return TRUE;
}

class InMp3SettingsWin32Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        library = new Library(PluginPath("in_mp3.dll"));
        in = library->InModule();
        ASSERT_NE(in, nullptr) << platform::LastLoadError();
        messages = platform::CreateMessageWindow();
        in->hMainWindow = messages;
        in->hDllInstance = library->Handle();
        in->outMod = &captureOutput;
        in->Init();
        // The host's window, which owns the dialogs.
        console = CreateWindowExW(0, L"STATIC", L"Orvalo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 480, 560,
                                  nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(console, nullptr);
    }
    static void TearDownTestSuite() {
        if (in) in->Quit();
        delete library;
        if (console) DestroyWindow(console);
        platform::DestroyMessageWindow(messages);
    }
    void TearDown() override {
        in->Stop();
        TakeSongEnds(messages);
    }

    // Calls `show` (Config or About) as the host does, on this thread, and
    // runs `drive` on the dialog titled `title` from another thread while
    // the dialog's modal loop runs. Returns what `drive` returns, false when
    // no such dialog came, owned by the console's window.
    static bool WithDialog(void (*show)(HWND), const wchar_t* title, const std::function<bool(HWND, DWORD)>& drive) {
        const DWORD thread = GetCurrentThreadId();
        std::atomic<bool> ok{false};
        std::thread driver([&] {
            HWND dialog = FindDialog(title, 10s);
            if (!dialog) return;
            if (GetWindow(dialog, GW_OWNER) == console) ok = drive(dialog, thread);
            // Whatever happened, the dialog goes, so that the test goes on.
            if (IsWindow(dialog)) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        show(console);
        driver.join();
        return ok;
    }

    static bool Settings(const std::function<bool(HWND, DWORD)>& drive) {
        return WithDialog(in->Config, L"MPEG audio decoder settings", drive);
    }

    static std::vector<short> PlayWhole(const std::string& file) {
        EXPECT_EQ(in->Play(Fixture(file).c_str()), 0) << file;
        EXPECT_TRUE(WaitForSongEnd(messages, 10s)) << file;
        in->Stop();
        return capture.Take();
    }
    static double Level(const std::string& file) {
        static const double reference = [] {
            const auto pcm = PlayWhole("rg_none.mp3");
            return Rms(pcm, 0, pcm.size());
        }();
        const auto pcm = PlayWhole(file);
        return Rms(pcm, 0, pcm.size()) / reference;
    }

    static inline Library* library = nullptr;
    static inline In_Module* in = nullptr;
    static inline HWND messages = nullptr;
    static inline HWND console = nullptr;
};

// The mode list has the focus when the dialog opens; Down, Up and Enter work
// it, Escape leaves it as it was. Each step's songs are heard at their
// levels from the next Play.
TEST_F(InMp3SettingsWin32Test, KeysSetTheModeHeardFromTheNextPlay) {
    const char* shot = std::getenv("ORVALO_IN_MP3_SHOT");
    struct Step {
        const char* what;
        std::vector<UINT> keys;
        int mode;  // the list's choice before the last key
        double trackLevel;
    } steps[] = {
        {"off by default", {VK_RETURN}, 0, 1.0},
        {"Down: track", {VK_DOWN, VK_RETURN}, 1, std::pow(10.0, -6.0 / 20)},
        {"Down, Escape: still track", {VK_DOWN, VK_ESCAPE}, 2, std::pow(10.0, -6.0 / 20)},
        {"Up: off", {VK_UP, VK_RETURN}, 0, 1.0},
    };
    bool shotTaken = false;
    for (const Step& step : steps) {
        ASSERT_TRUE(Settings([&](HWND dialog, DWORD thread) {
            HWND focus = FocusOf(thread);
            if (GetDlgCtrlID(focus) != kModeId) {
                ADD_FAILURE() << step.what << ": the focus is not on the mode list";
                return false;
            }
            for (std::size_t i = 0; i + 1 < step.keys.size(); ++i) Press(focus, step.keys[i]);
            const bool chosen = WaitUntil(
                [&] { return SendMessageW(GetDlgItem(dialog, kModeId), CB_GETCURSEL, 0, 0) == step.mode; }, 5s);
            EXPECT_TRUE(chosen) << step.what;
            if (shot && !shotTaken && step.mode == 1) {
                shotTaken = true;
                EXPECT_TRUE(Screenshot(dialog, shot)) << shot;
            }
            Press(focus, step.keys.back());
            return chosen && WaitUntil([&] { return !IsWindow(dialog); }, 5s);
        })) << step.what;
        EXPECT_NEAR(Level("rg_track.mp3"), step.trackLevel, 0.01 * step.trackLevel) << step.what;
    }
    EXPECT_NEAR(Level("rg_none.mp3"), 1.0, 0.01);
}

TEST_F(InMp3SettingsWin32Test, AboutNamesThePluginItsVersionAndTheDecoderLibrary) {
    std::wstring text;
    ASSERT_TRUE(WithDialog(in->About, L"About the MPEG audio decoder", [&](HWND box, DWORD) {
        EnumChildWindows(box, CollectStaticText, reinterpret_cast<LPARAM>(&text));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        return WaitUntil([&] { return !IsWindow(box); }, 5s);
    }));
    const std::string narrow(text.begin(), text.end());
    EXPECT_NE(narrow.find("in_mp3"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("Version " ORVALO_VERSION), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("libmpg123 1."), std::string::npos) << narrow;
}

}  // namespace
