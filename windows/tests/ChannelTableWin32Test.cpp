// The channel table on Windows, against the scriptable test plug-ins: private
// copies loaded side by side with LoadLibraryA, freed with FreeLibrary, and the
// end-of-song message posted from a plug-in thread reaching the hook.
#include <string>
#include <vector>

#include "TestPluginControl.h"
#include "Win32TestSupport.h"
#include "WinampIOPlugins.h"

namespace {

using namespace win32test;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Each test gets a fresh temporary folder with one PlayerN subfolder per slot and a fresh plug-in
// state, and any slot still loaded is unloaded afterwards.
class ChannelTable : public ::testing::Test {
protected:
    // Reset comes first so calls logged by earlier tests' copies do not show up here;
    // create_directory returns false for a folder that already exists, which stops the test.
    void SetUp() override {
        testplugins::Reset();
        ASSERT_FALSE(temp.Path().empty());
        for (int n = 1; n <= kPlayerCount; ++n)
            ASSERT_TRUE(fs::create_directory(SlotFolder(n)));
    }
    void TearDown() override {
        for (TPlayerNumber n = 1; n <= kPlayerCount; ++n)
            if (channels.Loaded[n]) UnloadPlayer(channels, n);
    }

    fs::path SlotFolder(int n) const { return temp.Path() / ("Player" + std::to_string(n)); }
    static std::string Plugin(const char* name) { return (ProgramFolder() / "Plugins" / name).string(); }
    // The sources come from the program folder's Plugins; the copies land in the slot's PlayerN
    // folder under temp.Dir(), as the paths checked below show.
    bool Load(TPlayerNumber n) {
        return LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp.Dir());
    }

    TempFolder temp;
    TChannels channels;
};

// Both copies are mapped, input first, then the output copy is initialised before the input copy,
// so the input's Init already finds its outMod set.
TEST_F(ChannelTable, LoadPlayerCopiesLoadsLinksAndInitialises) {
    ASSERT_TRUE(Load(3)) << platform::LastLoadError();
    EXPECT_EQ(testplugins::Log(3), (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1"}));

    const TPlayer& p = channels.Players[3];
    EXPECT_EQ(p.InPluginPath, temp.Dir() + "Player3\\in_mp3.dll");
    EXPECT_EQ(p.OutPluginPath, temp.Dir() + "Player3\\out_ds.dll");
    EXPECT_TRUE(fs::is_regular_file(p.InPluginPath));
    ASSERT_NE(p.InModule, nullptr);
    ASSERT_NE(p.OutModule, nullptr);
    EXPECT_EQ(p.InModule->hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(p.OutModule->hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(p.InModule->hDllInstance, p.InDll);
    EXPECT_EQ(p.OutModule->hDllInstance, p.OutDll);
    EXPECT_EQ(p.InModule->outMod, p.OutModule);
    // The copy is what was loaded, not the source.
    EXPECT_EQ(GetModuleHandleA(p.InPluginPath.c_str()), p.InDll);
}

TEST_F(ChannelTable, EightSlotsLoadPrivateCopiesSideBySide) {
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) ASSERT_TRUE(Load(n)) << int(n);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        SCOPED_TRACE(int(n));
        const TPlayer& p = channels.Players[n];
        for (TPlayerNumber m = 1; m < n; ++m) {
            EXPECT_NE(p.InDll, channels.Players[m].InDll);
            EXPECT_NE(p.OutDll, channels.Players[m].OutDll);
            EXPECT_NE(p.InModule, channels.Players[m].InModule);
        }
    }
    // Each copy counts its own Init from one: no copy shares globals.
    testplugins::Reset();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        channels.Players[n].InModule->Init();
        channels.Players[n].OutModule->Init();
        EXPECT_EQ(testplugins::Log(n), (Calls{"in.Init#2", "out.Init#2"})) << int(n);
    }
}

TEST_F(ChannelTable, UnloadFreesTheCopiesAndAReloadStartsFresh) {
    ASSERT_TRUE(Load(2));
    const std::string inCopy = channels.Players[2].InPluginPath;
    channels.Players[2].InModule->Init();  // the copy's counter now stands at 2
    UnloadPlayer(channels, 2);
    EXPECT_EQ(GetModuleHandleA(inCopy.c_str()), nullptr) << "the copy is still mapped";
    const Calls log = testplugins::Log(2);
    ASSERT_GE(log.size(), 2u);
    // The input copy is freed before the output copy.
    EXPECT_EQ(Calls(log.end() - 2, log.end()), (Calls{"in.free", "out.free"}));

    testplugins::ClearLog(2);
    ASSERT_TRUE(Load(2));
    // The reloaded copy counts from one again, where the freed copy's counter had reached 2.
    EXPECT_EQ(testplugins::Log(2), (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1"}));
}

TEST_F(ChannelTable, LoadFailuresLeaveTheSlotNotLoaded) {
    EXPECT_FALSE(LoadPlayer(channels, 1, "C:\\nonexistent\\in_mp3.dll", Plugin("out_ds.dll"), temp.Dir()));
    EXPECT_FALSE(LoadPlayer(channels, 2, Plugin("no_export.dll"), Plugin("out_ds.dll"), temp.Dir()));
    // A copy with a second name is refused before it is loaded.
    ASSERT_TRUE(CopyFileA(Plugin("in_mp3.dll").c_str(), (SlotFolder(3) / "in_mp3.dll").string().c_str(), TRUE));
    ASSERT_TRUE(CreateHardLinkA((temp.Path() / "planted.dll").string().c_str(),
                                (SlotFolder(3) / "in_mp3.dll").string().c_str(), nullptr));
    EXPECT_FALSE(Load(3));
    // None of the three slots is marked loaded, and the empty logs show no test copy was even
    // mapped for them.
    for (TPlayerNumber n = 1; n <= 3; ++n) {
        EXPECT_FALSE(channels.Loaded[n]) << int(n);
        EXPECT_EQ(testplugins::Log(n), Calls{}) << int(n);
    }
}

TEST_F(ChannelTable, TheSongEndPostedByAPluginThreadReachesTheHook) {
    ASSERT_TRUE(Load(4));
    std::vector<MSG> hooked;
    // The hook takes only the song-end message, records it and marks it handled; RunMessageLoop
    // pumps until one has arrived or five seconds pass.
    auto hook = [&](MSG& msg, bool& handled) {
        if (msg.message == kSongEndMessage) {
            hooked.push_back(msg);
            handled = true;
        }
    };
    ASSERT_TRUE(testplugins::PostSongEnd(4));
    EXPECT_TRUE(RunMessageLoop(hook, [&] { return !hooked.empty(); }, 5s));
    ASSERT_EQ(hooked.size(), 1u);
    // The message reaches the application window, the hMainWindow the host set in the input copy's
    // record.
    EXPECT_EQ(hooked[0].hwnd, platform::GetApplicationWindow());
    EXPECT_EQ(hooked[0].message, 1026u);
}

}  // namespace
