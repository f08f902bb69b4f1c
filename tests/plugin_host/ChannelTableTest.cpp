// The channel table against the scriptable test plug-ins: the exact calls each
// slot operation makes, in order, on the slot's private copies.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TestPluginControl.h"
#include "WinampIOPlugins.h"

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

namespace {

// Finds the built plug-ins through the running test binary's own path, in a Plugins folder beside
// it, so the lookup works whatever the current directory is; one test moves the current directory
// on purpose.
fs::path PluginSourceDir() { return fs::read_symlink("/proc/self/exe").parent_path() / "Plugins"; }

// Each test gets a fresh temporary folder holding Player1 to Player8 and an empty channel table.
// Slots are numbered 1 to 8, matching the folder names.
class ChannelTable : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before any load, so nothing logged by an earlier test is still there; later in this
        // file a Reset is followed by a log holding only the newest call.
        testplugins::Reset();
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal. On failure it returns null and the test stops here.
        char pattern[] = "/tmp/orvalo-channels-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp = pattern;
        for (int n = 1; n <= 8; ++n) fs::create_directory(temp / ("Player" + std::to_string(n)));
    }

    void TearDown() override {
        // Only slots still marked loaded are unloaded, so a test that unloaded a slot itself is
        // not unloaded twice. This happens before the folder holding the copies is removed.
        for (TPlayerNumber n = 1; n <= 8; ++n)
            if (channels.Loaded[n]) UnloadPlayer(channels, n);
        fs::remove_all(temp);
    }

    // An absolute folder ending in a slash; the load is expected to place the copies in
    // SlotFolder(n).
    std::string TempDir() const { return temp.string() + "/"; }
    fs::path SlotFolder(int n) const { return temp / ("Player" + std::to_string(n)); }
    std::string In() const { return (PluginSourceDir() / "in_mp3.dll").string(); }
    std::string Out() const { return (PluginSourceDir() / "out_ds.dll").string(); }

    // Always the built plug-ins, not a test's own sources.
    bool Load(TPlayerNumber n) { return LoadPlayer(channels, n, In(), Out(), TempDir()); }

    // A loaded slot with its stubs, as the console prepares it, and a clean log.
    void Prepare(TPlayerNumber n, const testplugins::Script& script = {}) {
        // The script is set before the load so the copies follow it from their first call. A
        // failing ASSERT here returns from this helper only, and gtest then marks the test failed.
        testplugins::SetScript(n, script);
        ASSERT_TRUE(Load(n));
        InstallHostStubs(channels.Players[n]);
        testplugins::ClearLog(n);
    }

    TChannels channels;
    fs::path temp;
};

TEST(FormatSongTime, MinutesColonTwoDigitSeconds) {
    // The expected text appears to come from truncating division into minutes and seconds, with a
    // zero put before any seconds part below 10. Negative times therefore give negative parts:
    // -61000 is -61 s, that is -1 minute and -1 second, giving "-1:0-1". INT_MAX is 2147483 s,
    // that is 35791 minutes and 23 seconds.
    const std::pair<int, const char*> cases[] = {
        {0, "0:00"},        {999, "0:00"},       {9999, "0:09"},        {10000, "0:10"},
        {59999, "0:59"},    {60000, "1:00"},     {61000, "1:01"},       {3599999, "59:59"},
        {3600000, "60:00"}, {-999, "0:00"},      {-5000, "0:0-5"},      {-59999, "0:0-59"},
        {-61000, "-1:0-1"}, {INT_MAX, "35791:23"}, {INT_MIN, "-35791:0-23"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(FormatSongTime(ms), text) << ms;
}

// The input copy is loaded before the output copy, but the output copy is initialised first. "#1"
// is each copy's own count of Init calls.
TEST_F(ChannelTable, LoadPlayerCopiesLoadsLinksAndInitialises) {
    ASSERT_TRUE(Load(3));
    EXPECT_TRUE(channels.Loaded[3]);
    EXPECT_EQ(testplugins::Log(3), (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1"}));

    const TPlayer& p = channels.Players[3];
    EXPECT_EQ(p.InPluginPath, (SlotFolder(3) / "in_mp3.dll").string());
    EXPECT_EQ(p.OutPluginPath, (SlotFolder(3) / "out_ds.dll").string());
    EXPECT_TRUE(fs::is_regular_file(p.InPluginPath));
    EXPECT_TRUE(fs::is_regular_file(p.OutPluginPath));
    ASSERT_NE(p.InModule, nullptr);
    ASSERT_NE(p.OutModule, nullptr);
    // Both modules get the application window, and it must be a live window, not just a handle.
    EXPECT_EQ(p.InModule->hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(p.OutModule->hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(p.InModule->hDllInstance, p.InDll);
    EXPECT_EQ(p.OutModule->hDllInstance, p.OutDll);
    EXPECT_EQ(p.InModule->outMod, p.OutModule);
    EXPECT_TRUE(IsWindow(platform::GetApplicationWindow()));

    // Each was in place before the module's own Init ran.
    const testplugins::SeenAtInit in = testplugins::InInitSaw(3), out = testplugins::OutInitSaw(3);
    EXPECT_TRUE(in.called);
    EXPECT_EQ(in.hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(in.hDllInstance, p.InDll);
    EXPECT_EQ(in.outMod, p.OutModule);
    EXPECT_TRUE(out.called);
    EXPECT_EQ(out.hMainWindow, platform::GetApplicationWindow());
    EXPECT_EQ(out.hDllInstance, p.OutDll);
}

TEST_F(ChannelTable, NeverLoadsFromAnEmptyOrRelativeTempDir) {
    // Started from a folder that holds a Player3 of its own (another user's
    // /tmp/Player3, say), with the good copies already inside.
    const fs::path saved = fs::current_path();
    // With the current directory inside the temporary folder, a relative Player3 would name the
    // folder that already holds good copies. A load that succeeded would therefore show that the
    // relative path was followed.
    fs::current_path(temp);
    // The slot starts out loaded, so each failing call must also unload it.
    ASSERT_TRUE(Load(3));
    for (const char* tempDir : {"", "./", "Player3/../"}) {
        SCOPED_TRACE(tempDir);
        testplugins::ClearLog(3);
        EXPECT_FALSE(LoadPlayer(channels, 3, In(), Out(), tempDir));
        EXPECT_FALSE(channels.Loaded[3]);
        EXPECT_EQ(channels.Players[3].InDll, nullptr);
        EXPECT_EQ(channels.Players[3].OutDll, nullptr);
        // The slot that was loaded is unloaded; nothing else is loaded.
        const Calls log = testplugins::Log(3);
        // The call must fail before it loads even the input copy.
        EXPECT_EQ(std::count(log.begin(), log.end(), "in.load"), 0);
        // Reloads the slot so the next case again starts from a loaded slot.
        ASSERT_TRUE(Load(3));
    }
    fs::current_path(saved);
}

TEST_F(ChannelTable, AFreedCopyIsGoneAndItsReloadStartsWithFreshGlobals) {
    ASSERT_TRUE(Load(4));
    // Calling Init directly moves both copies' counters to #2. A reload that reports #1 then
    // proves the new copies did not keep the old globals.
    channels.Players[4].InModule->Init();
    channels.Players[4].OutModule->Init();
    const std::string inCopy = channels.Players[4].InPluginPath;
    const std::string outCopy = channels.Players[4].OutPluginPath;
    UnloadPlayer(channels, 4);
    // Not merely forgotten by the table: unmapped, as its destructor logged.
    for (const std::string& copy : {inCopy, outCopy}) {
        // RTLD_NOLOAD returns a handle only if the library is still mapped, and that handle adds a
        // reference, hence the dlclose.
        void* still = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << copy;
        if (still) dlclose(still);
    }
    // No in.Stop appears, because the output reported that nothing was playing. Quit and free go
    // input first, then output.
    EXPECT_EQ(testplugins::Log(4),
              (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1", "in.Init#2", "out.Init#2",
                     "out.IsPlaying", "in.Quit", "out.Quit", "in.free", "out.free"}));

    testplugins::ClearLog(4);
    ASSERT_TRUE(Load(4));
    EXPECT_EQ(testplugins::Log(4), (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1"}));
}

using ChannelTableDeathTest = ChannelTable;

// EXPECT_EXIT runs the block in a child process. A failed load leaves through _Exit(3), which
// skips exit handlers, so it shows up as a separate exit code. std::exit(0) runs static
// destructors while all eight slots are still loaded. The DeathTest suffix makes gtest run this
// test before the others.
TEST_F(ChannelTableDeathTest, CopiesStillLoadedAtExitDoNotCrashTheProcess) {
    // The copies' destructors run at exit, after the tests' own statics are gone.
    EXPECT_EXIT(
        {
            for (TPlayerNumber n = 1; n <= 8; ++n)
                if (!Load(n)) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ChannelTable, HostStubsDoNothingAndLeaveEqSetAlone) {
    ASSERT_TRUE(Load(1));
    In_Module* in = channels.Players[1].InModule;
    // Saved so the test can check that installing the stubs leaves the plug-in's own EQSet in
    // place.
    auto* eqSet = in->EQSet;
    InstallHostStubs(channels.Players[1]);

    short samples[576 * 2] = {1, 2, 3};
    int spec = 7, wave = 7;
    EXPECT_EQ(in->SAGetMode(), 0);
    EXPECT_EQ(in->VSAGetMode(&spec, &wave), 0);
    EXPECT_EQ(in->dsp_isactive(), 0);
    // The DSP stub returns the sample count it was given and changes no sample; the next check
    // reads one back.
    EXPECT_EQ(in->dsp_dosamples(samples, 576, 16, 2, 44100), 576);
    EXPECT_EQ(samples[2], 3);
    in->SAVSAInit(100, 44100);
    in->SAAddPCMData(samples, 2, 16, 0);
    in->SAAdd(samples, 0, 0);
    in->VSAAddPCMData(samples, 2, 16, 0);
    in->VSAAdd(samples, 0);
    in->VSASetInfo(44100, 2);
    in->SetInfo(128, 44, 1, 1);
    in->SAVSADeInit();
    EXPECT_EQ(in->EQSet, eqSet);
    // The log is the same as after the load alone, so none of the stub calls reached either
    // plug-in.
    EXPECT_EQ(testplugins::Log(1), (Calls{"in.load", "out.load", "out.Init#1", "in.Init#1"}));
}

TEST_F(ChannelTable, OpenSongMeasuresMutedAndLeavesTheSongStopped) {
    testplugins::Script script;
    // Output time reads zero twice and then moves on. OpenSong therefore polls three times before
    // it pauses. A length of 183500 ms is 183 s, shown as 3:03.
    script.outputTimeZeroCalls = 2;
    script.length = 183500;
    Prepare(2, script);

    ASSERT_TRUE(OpenSong(channels, 2, "/songs/a.mp3", 200));

    // The song is measured silently: the volume drops to 0 before Play and goes back to the
    // caller's 200 only after Stop.
    EXPECT_EQ(testplugins::Log(2),
              (Calls{"out.IsPlaying", "out.SetVolume(0)", "in.Play(/songs/a.mp3)",
                     "out.GetOutputTime", "out.GetOutputTime", "out.GetOutputTime", "in.Pause",
                     "in.GetLength", "in.Stop", "out.SetVolume(200)"}));
    const TPlayer& p = channels.Players[2];
    EXPECT_EQ(p.FileName, "/songs/a.mp3");
    EXPECT_EQ(p.LengthText, "3:03");
    EXPECT_TRUE(p.Active);
}

TEST_F(ChannelTable, OpenSongStopsWhatPlaysFirst) {
    testplugins::Script script;
    // The output says it is playing, so OpenSong stops the input before muting.
    script.isPlaying = 1;
    Prepare(4, script);
    ASSERT_TRUE(OpenSong(channels, 4, "b.mp3", 255));
    const Calls log = testplugins::Log(4);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ((Calls{log[0], log[1], log[2]}),
              (Calls{"out.IsPlaying", "in.Stop", "out.SetVolume(0)"}));
}

TEST_F(ChannelTable, OpenSongFailsCleanlyWhenTheSongCannotStart) {
    // Play refuses the file: no wait at all.
    testplugins::Script refused;
    refused.playResult = -1;
    Prepare(5, refused);
    // Set beforehand so the check below shows that a failed open clears Active.
    channels.Players[5].Active = true;
    EXPECT_FALSE(OpenSong(channels, 5, "missing.mp3", 90));
    EXPECT_EQ(testplugins::Log(5), (Calls{"out.IsPlaying", "out.SetVolume(0)",
                                          "in.Play(missing.mp3)", "in.Stop",
                                          "out.SetVolume(90)"}));
    EXPECT_FALSE(channels.Players[5].Active);
    EXPECT_EQ(channels.Players[5].LengthText, "");

    // Play says yes but no output ever comes: the wait ends at its bound,
    // polling at a sleep, not a burning spin.
    testplugins::Script silent;
    // Output time never moves, so OpenSong must give up after kOpenSongTimeoutMs. The 50 ms of
    // slack allows for timer rounding.
    silent.outputTime = 0;
    testplugins::SetScript(5, silent);
    testplugins::ClearLog(5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenSong(channels, 5, "silent.mp3", 90));
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kOpenSongTimeoutMs - 50));
    const Calls log = testplugins::Log(5);
    const auto polls = std::count(log.begin(), log.end(), "out.GetOutputTime");
    // More than 10 polls but fewer than two per millisecond of the bound, so the loop sleeps
    // between polls instead of spinning.
    EXPECT_GT(polls, 10);
    EXPECT_LT(polls, 2 * kOpenSongTimeoutMs);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ((Calls{log[log.size() - 2], log.back()}), (Calls{"in.Stop", "out.SetVolume(90)"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "in.Pause"), 0);
    EXPECT_FALSE(channels.Players[5].Active);
}

TEST_F(ChannelTable, PlayAndStopCallSequences) {
    struct Case {
        const char* name;
        bool loaded;
        bool active;
        int isPlaying;
        bool play;  // PlayPlayer, else StopPlayer
        bool result;
        Calls calls;
        bool activeAfter;
    };
    // The result field is checked for play cases only. A stop always ends with the slot inactive,
    // and a stop on an inactive slot makes no call at all.
    const Case cases[] = {
        {"play, not loaded", false, true, 0, true, false, {}, true},
        {"play, nothing playing", true, false, 0, true, true,
         {"out.IsPlaying", "in.Play(song.mp3)"}, true},
        {"play, output playing", true, true, 1, true, true,
         {"out.IsPlaying", "in.Stop", "in.Play(song.mp3)"}, true},
        {"stop, not loaded", false, true, 1, false, true, {}, false},
        {"stop, active and playing", true, true, 1, false, true,
         {"out.IsPlaying", "in.Stop"}, false},
        {"stop, active, nothing playing", true, true, 0, false, true, {"out.IsPlaying"}, false},
        {"stop, not active", true, false, 1, false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testplugins::Script script;
        script.isPlaying = c.isPlaying;
        if (c.loaded) {
            // Loaded cases share one load and only change its script. Unloaded cases unload it,
            // and the next loaded case loads it again.
            if (!channels.Loaded[6]) Prepare(6);
            testplugins::SetScript(6, script);
        } else if (channels.Loaded[6]) {
            UnloadPlayer(channels, 6);
        }
        testplugins::ClearLog(6);
        channels.Players[6].FileName = "song.mp3";
        channels.Players[6].Active = c.active;
        if (c.play) EXPECT_EQ(PlayPlayer(channels, 6), c.result);
        else StopPlayer(channels, 6);
        EXPECT_EQ(testplugins::Log(6), c.calls);
        EXPECT_EQ(channels.Players[6].Active, c.activeAfter);
    }
}

TEST_F(ChannelTable, UnloadStopsQuitsAndFreesButKeepsTheSong) {
    for (int isPlaying : {1, 0}) {
        SCOPED_TRACE(isPlaying);
        testplugins::Script script;
        // Prepare reloads slot 7 in each round, because the round before unloaded it.
        script.isPlaying = isPlaying;
        Prepare(7, script);
        ASSERT_TRUE(OpenSong(channels, 7, "c.mp3", 255));
        testplugins::ClearLog(7);

        EXPECT_TRUE(UnloadPlayer(channels, 7));
        Calls expected{"out.IsPlaying", "in.Stop", "in.Quit", "out.Quit", "in.free", "out.free"};
        // Removes in.Stop: with nothing playing, unload does not stop the input.
        if (!isPlaying) expected.erase(expected.begin() + 1);
        EXPECT_EQ(testplugins::Log(7), expected);

        const TPlayer& p = channels.Players[7];
        EXPECT_FALSE(channels.Loaded[7]);
        EXPECT_EQ(p.InDll, nullptr);
        EXPECT_EQ(p.OutDll, nullptr);
        EXPECT_EQ(p.GetInModule, nullptr);
        EXPECT_EQ(p.GetOutModule, nullptr);
        EXPECT_EQ(p.FileName, "c.mp3");
        // With no length set in the script, the song measures 3:00. Unload keeps the song's name,
        // its length text and Active.
        EXPECT_EQ(p.LengthText, "3:00");
        EXPECT_TRUE(p.Active);
        EXPECT_TRUE(fs::exists(p.InPluginPath));  // copies are never deleted
    }
}

TEST_F(ChannelTable, ReinitialisingUnloadsFirstAndReusesTheCopies) {
    testplugins::Script first;
    first.isPlaying = 1;
    first.length = 61000;
    Prepare(5, first);
    ASSERT_TRUE(OpenSong(channels, 5, "first.mp3", 255));
    const auto copyTime = fs::last_write_time(channels.Players[5].InPluginPath);
    struct stat before {};
    ASSERT_EQ(stat(channels.Players[5].InPluginPath.c_str(), &before), 0);
    testplugins::ClearLog(5);

    // Loading an already loaded slot first unloads it completely, stopping the input because the
    // output is playing, then loads again.
    ASSERT_TRUE(Load(5));
    EXPECT_EQ(testplugins::Log(5),
              (Calls{"out.IsPlaying", "in.Stop", "in.Quit", "out.Quit", "in.free", "out.free",
                     "in.load", "out.load", "out.Init#1", "in.Init#1"}));
    testplugins::Script second;
    second.length = 125000;
    testplugins::SetScript(5, second);
    // A new load brings new module records, so the stubs are installed again, as Prepare would do.
    InstallHostStubs(channels.Players[5]);
    ASSERT_TRUE(OpenSong(channels, 5, "second.mp3", 255));

    struct stat after {};
    ASSERT_EQ(stat(channels.Players[5].InPluginPath.c_str(), &after), 0);
    // The same inode and the same time show that the unchanged copy was reused, not copied again.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::last_write_time(channels.Players[5].InPluginPath), copyTime);
    EXPECT_EQ(channels.Players[5].FileName, "second.mp3");
    EXPECT_EQ(channels.Players[5].LengthText, "2:05");
}

// After an upgrade or a rebuild the slot's next load runs the new plug-in:
// a copy whose source differs in size, time or bytes is replaced by a new
// file renamed into place, so that the file a process has loaded is never
// written.
TEST_F(ChannelTable, ACopyWhoseSourceChangedIsReplacedAtTheSlotsNextLoad) {
    // A private source folder lets the test change its sources without touching the build's
    // plug-ins.
    const fs::path source = temp / "source";
    fs::create_directory(source);
    const fs::path in = source / "in_mp3.dll", out = source / "out_ds.dll";
    fs::copy_file(In(), in);
    fs::copy_file(Out(), out);
    const auto bytes = [](const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    };
    const auto append = [](const fs::path& file, const std::string& tail) {
        std::ofstream(file, std::ios::binary | std::ios::app) << tail;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases run in order on the same source, each starting from the state the last one left.
    const Case cases[] = {
        {"size", [&] { append(in, "padding"); }},
        {"bytes alone", [&] {
             const auto time = fs::last_write_time(in);
             std::string all = bytes(in);
             // Sets the last byte to 'x', or to 'y' if it already was 'x', so the bytes always
             // change while the size stays the same.
             all.back() = all.back() == 'x' ? 'y' : 'x';
             std::ofstream(in, std::ios::binary | std::ios::trunc) << all;
             // Restores the time, so only the bytes differ from the copy.
             fs::last_write_time(in, time);
         }},
        {"time alone", [&] { fs::last_write_time(in, fs::last_write_time(in) + std::chrono::hours(1)); }},
    };
    const fs::path copy = SlotFolder(4) / "in_mp3.dll";
    ASSERT_TRUE(LoadPlayer(channels, 4, in.string(), out.string(), TempDir()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before {};
        ASSERT_EQ(stat(copy.c_str(), &before), 0);
        const std::string old = bytes(copy);
        // Opened before the change. After the replacement it still reads the old inode's bytes,
        // which shows the loaded file was never written in place.
        std::ifstream held(copy, std::ios::binary);  // the file the slot has loaded
        c.change();

        ASSERT_TRUE(LoadPlayer(channels, 4, in.string(), out.string(), TempDir()))
            << channels.Players[4].LoadError;
        struct stat after {};
        ASSERT_EQ(stat(copy.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(bytes(copy), bytes(in));
        EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(in));
        // Neither the group-write bit nor the others-write bit is set.
        EXPECT_EQ(after.st_mode & 022, 0u);  // writable by its owner only
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), old);
        // The temporary file is gone once it has been renamed into place.
        EXPECT_FALSE(fs::exists(copy.string() + ".new"));
    }
    // The output's copy, whose source did not change, stayed the same file.
    EXPECT_EQ(bytes(SlotFolder(4) / "out_ds.dll"), bytes(out));
}

TEST_F(ChannelTable, AnOlderBuildInTheSlotFolderIsReplaced) {
    // An older build already sits in the slot folder: the slot loads the
    // plug-in of its source folder instead.
    const fs::path planted = SlotFolder(2) / "in_mp3.dll";
    fs::copy_file(PluginSourceDir() / "no_export.dll", planted);
    // With write access limited to its owner, the planted file passes the permission checks, so
    // only the source comparison can cause its replacement.
    fs::permissions(planted, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);  // as a copy of the user's own is
    EXPECT_TRUE(Load(2)) << channels.Players[2].LoadError;
    EXPECT_TRUE(channels.Loaded[2]);
}

TEST_F(ChannelTable, EightSlotsSideBySideKeepSeparateState) {
    for (TPlayerNumber n = 1; n <= 8; ++n) {
        testplugins::Script script;
        // Slot n's song lasts n minutes, so each slot's length text tells it apart from every
        // other slot.
        script.length = n * 60000;
        Prepare(n, script);
    }
    for (TPlayerNumber n = 1; n <= 8; ++n)
        ASSERT_TRUE(OpenSong(channels, n, "song" + std::to_string(n) + ".mp3", 255));

    for (TPlayerNumber n = 1; n <= 8; ++n) {
        SCOPED_TRACE(int(n));
        const TPlayer& p = channels.Players[n];
        EXPECT_EQ(p.LengthText, std::to_string(n) + ":00");
        // Entry 2 follows out.IsPlaying and out.SetVolume(0), which are the first two calls of an
        // open.
        EXPECT_EQ(testplugins::Log(n)[2], "in.Play(song" + std::to_string(n) + ".mp3)");
        for (TPlayerNumber m = 1; m < n; ++m) {
            EXPECT_NE(p.InModule, channels.Players[m].InModule);
            EXPECT_NE(p.OutModule, channels.Players[m].OutModule);
            EXPECT_NE(p.InDll, channels.Players[m].InDll);
        }
    }
    // Each copy counted its own Init from one: no copy shares globals.
    testplugins::Reset();
    for (TPlayerNumber n = 1; n <= 8; ++n) {
        channels.Players[n].InModule->Init();
        EXPECT_EQ(testplugins::Log(n), (Calls{"in.Init#2"}));
    }
}

TEST_F(ChannelTable, LoadFailuresLeaveTheSlotNotLoaded) {
    const std::string noExport = (PluginSourceDir() / "no_export.dll").string();
    struct Case {
        const char* name;
        std::string in, out;
        testplugins::Script script;
        Calls calls;  // a copy loaded before the failure is freed again
        std::string why;  // LoadError starts with this
    };
    testplugins::Script nullIn, nullOut;
    nullIn.nullInRecord = true;
    nullOut.nullOutRecord = true;
    const Case cases[] = {
        {"missing input file", "/nonexistent/in_mp3.dll", Out(), {}, {},
         "cannot load in_mp3.dll: " + (SlotFolder(1) / "in_mp3.dll").string() + ": "},
        {"missing output file", In(), "/nonexistent/out_ds.dll", {}, {"in.load", "in.free"},
         "cannot load out_ds.dll: " + (SlotFolder(2) / "out_ds.dll").string() + ": "},
        {"input without export", noExport, Out(), {}, {}, "cannot load no_export.dll: "},
        {"output without export", In(), noExport, {}, {"in.load", "in.free"},
         "cannot load no_export.dll: "},
        {"null input record", In(), Out(), nullIn,
         {"in.load", "out.load", "in.free", "out.free"}, "cannot load in_mp3.dll: it gives no module record"},
        {"null output record", In(), Out(), nullOut,
         {"in.load", "out.load", "in.free", "out.free"}, "cannot load out_ds.dll: it gives no module record"},
    };
    // Each case uses its own slot, 1 to 6, so its log holds only its own calls.
    TPlayerNumber n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testplugins::SetScript(n, c.script);
        EXPECT_FALSE(LoadPlayer(channels, n, c.in, c.out, TempDir()));
        EXPECT_FALSE(channels.Loaded[n]);
        EXPECT_EQ(testplugins::Log(n), c.calls);
        EXPECT_EQ(channels.Players[n].InDll, nullptr);
        EXPECT_EQ(channels.Players[n].OutDll, nullptr);
        const std::string& why = channels.Players[n].LoadError;
        // rfind at position 0 matches only at the start, making this a starts-with test.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        // For "cannot load no_export.dll: " the first ": " is at 25, so the message must be longer
        // than 27 characters, which means something follows the colon.
        EXPECT_GT(why.size(), c.why.find(": ") + 2) << why;  // a reason follows the name
        // A later load of good plug-ins into the same slot works.
        testplugins::SetScript(n, {});
        // Clears what the failed case left in the slot folder before the good load.
        fs::remove(SlotFolder(n) / "in_mp3.dll");
        fs::remove(SlotFolder(n) / "no_export.dll");
        EXPECT_TRUE(Load(n));
        ++n;
    }
}

TEST_F(ChannelTable, CopiesOthersCouldHaveWrittenAreRefused) {
    // Loaded and then unloaded so the copies exist on disk; Reset then empties the log.
    ASSERT_TRUE(Load(1));
    UnloadPlayer(channels, 1);
    testplugins::Reset();
    const fs::path copy = SlotFolder(1) / "in_mp3.dll";

    // Refused with the reason, for the console to show.
    const auto refusedFor = [](const fs::path& file, const char* reason) {
        const std::string why = platform::LastLoadError();
        return why.find(file.string()) != std::string::npos &&
               why.find(reason) != std::string::npos;
    };
    // A single permission bit is enough to refuse the load. It is removed again right after, so
    // each later check fails for its own reason only.
    fs::permissions(copy, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(Load(1));
    EXPECT_TRUE(refusedFor(copy, "writable by group or others")) << platform::LastLoadError();
    fs::permissions(copy, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    // A second name for the copy (slot 2's, say) would make it one library.
    fs::create_hard_link(copy, SlotFolder(2) / "in_mp3.dll");
    EXPECT_FALSE(Load(1));
    EXPECT_TRUE(refusedFor(copy, "has other hard links")) << platform::LastLoadError();
    fs::remove(SlotFolder(2) / "in_mp3.dll");

    if (geteuid() == 0) {  // only root can hand a file to another user
        ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Load(1));
        EXPECT_TRUE(refusedFor(copy, "owned by another user")) << platform::LastLoadError();
        ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    }

    const fs::path outCopy = SlotFolder(1) / "out_ds.dll";
    fs::remove(outCopy);
    // A symbolic link to the real plug-in stands where the output copy was, so only its file type
    // can cause the refusal.
    fs::create_symlink(Out(), outCopy);
    EXPECT_FALSE(Load(1));
    EXPECT_TRUE(refusedFor(outCopy, "not a regular file")) << platform::LastLoadError();
    EXPECT_FALSE(channels.Loaded[1]);
    // Only the trusted input copy was ever loaded, and it was freed again.
    EXPECT_EQ(testplugins::Log(1), (Calls{"in.load", "in.free"}));

    // A fresh copy made from a group-writable source is private to its owner.
    fs::remove(outCopy);
    // A copy of the output plug-in whose group and others write bits are added below; the load
    // must still give the slot's copy owner-only write access.
    const fs::path source = temp / "out_ds.dll";
    fs::copy_file(Out(), source);
    fs::permissions(source, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add);
    ASSERT_TRUE(LoadPlayer(channels, 1, In(), source.string(), TempDir()));
    EXPECT_EQ(fs::status(outCopy).permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
}

}  // namespace
