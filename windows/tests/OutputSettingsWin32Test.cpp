// The output plug-in's own dialogs on Windows (under Wine): Config shows the
// slot's outputs in a native dialog owned by the host's window, "Default"
// first and opened on the current choice; Down and Enter choose the next one,
// which the next Config opens on; Escape changes nothing. About is a native
// message box naming the plug-in and what plays the slot. The keys go to the
// dialog's own message loop, as the keyboard's would.
//
// With ORVALO_SETTINGS_HOLD set to a number of milliseconds, the first
// dialog stays open that long with its second row selected, for a
// screenshot taken from outside.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"
#include "Win32TestSupport.h"
#include "WinampIOPlugins.h"

namespace {

using plugintest::Fixture;
using plugintest::Library;
using plugintest::PluginPath;
using plugintest::WaitUntil;
using namespace std::chrono_literals;

// The dialog of this process with this title, once it is shown.
HWND FindDialog(const wchar_t* title) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            found = FindWindowW(L"#32770", title);
            return found && IsWindowVisible(found);
        },
        10s);
    return found;
}

// What the dialog's list shows and which row is selected.
struct ListState {
    std::vector<std::wstring> rows;
    int selected = -1;
};

ListState ReadList(HWND dialog) {
    ListState state;
    const HWND list = FindWindowExW(dialog, nullptr, L"ListBox", nullptr);
    const auto count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        std::wstring row(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)), L'\0');
        SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(row.data()));
        state.rows.push_back(row);
    }
    state.selected = static_cast<int>(SendMessageW(list, LB_GETCURSEL, 0, 0));
    return state;
}

// A key pressed and let go on the control with the focus in the dialog, by
// way of the dialog's message loop.
void Press(HWND dialog, UINT key) {
    HWND focus = FindWindowExW(dialog, nullptr, L"ListBox", nullptr);
    PostMessageW(focus, WM_KEYDOWN, key, 1);
    PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
}

// What the About box of `out` says; it is closed as OK would.
std::wstring About(Out_Module* out, HWND host, HWND* owner) {
    std::wstring text;
    std::thread user([&] {
        const HWND box = FindDialog(L"About");
        if (!box) return;
        *owner = GetWindow(box, GW_OWNER);
        // The message box's text is its static control with the longest text.
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            wchar_t buffer[1024] = {};
            GetWindowTextW(child, buffer, 1024);
            if (wcslen(buffer) > text.size()) text = buffer;
        }
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    out->About(host);
    user.join();
    return text;
}

class OutputSettings : public ::testing::Test {
protected:
    void SetUp() override {
        out = library.OutModule();
        ASSERT_NE(out, nullptr);
        // The host's window the dialogs are owned by.
        host = CreateWindowExW(0, L"STATIC", L"Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                               nullptr, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        out->hMainWindow = host;
        out->hDllInstance = library.Handle();
        out->Init();
    }
    void TearDown() override {
        if (out) out->Quit();
        if (host) DestroyWindow(host);
    }

    // Opens Config and, from another thread once it is shown, reads its list
    // and presses keys; returns what the list showed when it opened.
    ListState Configure(const std::vector<UINT>& keys, bool shoot = false) {
        ListState opened;
        HWND owner = nullptr;
        std::thread user([&] {
            const HWND dialog = FindDialog(L"Output Settings");
            if (!dialog) return;
            owner = GetWindow(dialog, GW_OWNER);
            opened = ReadList(dialog);
            if (const char* hold = std::getenv("ORVALO_SETTINGS_HOLD"); hold && shoot) {
                Press(dialog, VK_DOWN);
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
                Press(dialog, VK_UP);
            }
            for (UINT key : keys) Press(dialog, key);
        });
        out->Config(host);
        user.join();
        EXPECT_EQ(owner, host) << "the dialog is not owned by the host's window";
        return opened;
    }

    Library library{PluginPath("out_ds.dll")};
    Out_Module* out = nullptr;
    HWND host = nullptr;
};

}  // namespace

TEST_F(OutputSettings, DownAndEnterChooseTheNextOutputAndEscapeChangesNothing) {
    const ListState first = Configure({VK_DOWN, VK_RETURN}, /*shoot=*/true);
    ASSERT_GE(first.rows.size(), 2u) << "no sound device listed";
    EXPECT_EQ(first.rows[0], L"Default");
    EXPECT_EQ(first.selected, 0);

    // Opens on the choice; Down and Escape leave it.
    const ListState second = Configure({VK_DOWN, VK_ESCAPE});
    EXPECT_EQ(second.rows, first.rows);
    EXPECT_EQ(second.selected, 1);

    const ListState third = Configure({VK_UP, VK_RETURN});
    EXPECT_EQ(third.selected, 1);
    EXPECT_EQ(Configure({VK_ESCAPE}).selected, 0);
}

TEST_F(OutputSettings, AboutNamesThePluginAndWhatPlaysTheSlot) {
    HWND owner = nullptr;
    const std::wstring text = About(out, host, &owner);
    EXPECT_EQ(owner, host);
    EXPECT_NE(text.find(L"Orvalo PortAudio output"), std::wstring::npos);
    EXPECT_NE(text.find(L"Version " ORVALO_WIDE_VERSION), std::wstring::npos);
    EXPECT_NE(text.find(L"This player:"), std::wstring::npos);
}

// A playing song goes on on the device chosen for it: its time runs on with
// the clock across the choice, and About names that device while it plays.
TEST(OutputSettingsWhilePlaying, APlayingSongGoesOnOnTheChosenDevice) {
    win32test::TempFolder temp;
    ASSERT_TRUE(CreateDirectoryA((temp.Dir() + "Player1").c_str(), nullptr));
    TChannels channels;
    ASSERT_TRUE(LoadPlayer(channels, 1, PluginPath("in_mp3.dll"), PluginPath("out_ds.dll"), temp.Dir()))
        << platform::LastLoadError();
    InstallHostStubs(channels.Players[1]);
    ASSERT_TRUE(OpenSong(channels, 1, Fixture("cbr.mp3"), 255));
    Out_Module* out = channels.Players[1].OutModule;
    const HWND host = CreateWindowExW(0, L"STATIC", L"Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                      nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(PlayPlayer(channels, 1));
    ASSERT_TRUE(WaitUntil([&] { return out->GetOutputTime() > 300; }, 5s));

    std::wstring chosen;
    std::thread user([&] {
        const HWND dialog = FindDialog(L"Output Settings");
        if (!dialog) return;
        chosen = ReadList(dialog).rows.at(1);
        Press(dialog, VK_DOWN);
        Press(dialog, VK_RETURN);
    });
    const int before = out->GetOutputTime();
    const auto start = std::chrono::steady_clock::now();
    out->Config(host);
    user.join();
    std::this_thread::sleep_for(700ms);
    const int after = out->GetOutputTime();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("the song's time moved %d ms in %lld ms across the choice\n", after - before,
                static_cast<long long>(elapsed));
    EXPECT_NEAR(after - before, elapsed, 250);

    HWND owner = nullptr;
    const std::wstring text = About(out, host, &owner);
    EXPECT_NE(text.find(L"sound device: " + chosen), std::wstring::npos)
        << "About: " << std::string(text.begin(), text.end());
    UnloadPlayer(channels, 1);
    DestroyWindow(host);
}
