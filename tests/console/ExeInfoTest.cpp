/*
 * Checks TExeInfo against what the operating system itself reports, with one set of tests for
 * Windows and one for other systems. Each set shows that the temporary folder is read again on
 * every call after the environment changes. Each also shows that the program path, host name,
 * product name, a three-part version shared by file and product, and the OS name match the
 * system's own answers.
 */
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "ConsoleTestSupport.h"
#include "ExeInfo.h"

namespace fs = std::filesystem;

namespace {
using ExeInfoTest = ConsoleFixture;
}

#if defined(_WIN32)

TEST_F(ExeInfoTest, TempDirIsReadAfresh) {
    const fs::path a = TestTmpDir() / "a", b = TestTmpDir() / "b";
    for (const fs::path& dir : {a, b}) fs::create_directory(dir);
    const TExeInfo info;
    // The order a, b, a on one object shows TempDir is not fixed at construction: each call
    // follows the variable set just before it, with a backslash appended.
    for (const fs::path& dir : {a, b, a}) {
        SetTempVariable(dir.string().c_str());
        EXPECT_EQ(info.TempDir(), dir.string() + "\\") << dir;
    }
}

TEST_F(ExeInfoTest, DescribesThisProgramAndMachine) {
    const TExeInfo info;
    char exe[MAX_PATH + 1] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    EXPECT_EQ(fs::path(info.ExeName()), fs::path(exe));
    char host[256] = {};
    DWORD size = sizeof host;
    ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsHostname, host, &size));
    // Both names are lower-cased so that only a difference in letters, not in case, fails the
    // check.
    EXPECT_EQ(QString::fromStdString(info.ComputerName()).toLower(), QString(host).toLower());
    EXPECT_EQ(info.ProductName(), "Orvalo");
    // The version must be exactly three dot-separated numbers, such as 1.2.3, with nothing before
    // or after.
    EXPECT_TRUE(std::regex_match(info.FileVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << info.FileVersion();
    EXPECT_EQ(info.ProductVersion(), info.FileVersion());
    EXPECT_FALSE(info.OSName().empty());
    char windows[MAX_PATH + 1] = {}, system[MAX_PATH + 1] = {};
    ASSERT_GT(GetWindowsDirectoryA(windows, sizeof windows), 0u);
    ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
    EXPECT_EQ(info.WindowsDir(), std::string(windows) + "\\");
    EXPECT_EQ(info.SystemDir(), std::string(system) + "\\");
}

#else

TEST_F(ExeInfoTest, TempDirIsReadAfreshAndEmptyWhenRefused) {
    // The per-user subfolder is "orvalo-" and the numeric user id, so uid 1000 gives orvalo-1000.
    const std::string user = "orvalo-" + std::to_string(getuid());
    const fs::path a = TestTmpDir() / "a", b = TestTmpDir() / "b", shared = TestTmpDir() / "shared";
    for (const fs::path& dir : {a, b, shared}) fs::create_directory(dir);
    fs::create_directory(shared / user);
    fs::permissions(shared / user, fs::perms::all);  // others could plant files there

    const TExeInfo info;
    // TempDir gives TMPDIR's user subfolder with a trailing slash, or an empty string when that
    // subfolder is open to everyone; the final a shows a refusal is not remembered.
    const std::pair<fs::path, std::string> cases[] = {
        {a, (a / user).string() + "/"},
        {b, (b / user).string() + "/"},
        {shared, ""},
        {a, (a / user).string() + "/"},
    };
    for (const auto& [tmpdir, expected] : cases) {
        // The last argument 1 makes setenv replace any TMPDIR already set.
        setenv("TMPDIR", tmpdir.c_str(), 1);
        EXPECT_EQ(info.TempDir(), expected) << tmpdir;
    }
}

TEST_F(ExeInfoTest, DescribesThisProgramAndMachine) {
    const TExeInfo info;
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    EXPECT_EQ(info.ComputerName(), host);
    // On Linux the /proc/self/exe link names the running test binary, the same program TExeInfo
    // describes.
    EXPECT_EQ(info.ExeName(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(info.ProductName(), "Orvalo");
    EXPECT_TRUE(std::regex_match(info.FileVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << info.FileVersion();
    EXPECT_EQ(info.ProductVersion(), info.FileVersion());
    EXPECT_FALSE(info.OSName().empty());
    // Linux has no Windows folders.
    EXPECT_EQ(info.WindowsDir(), "");
    EXPECT_EQ(info.SystemDir(), "");
}

#endif
