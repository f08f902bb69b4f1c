#include <unistd.h>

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

TEST_F(ExeInfoTest, TempDirIsReadAfreshAndEmptyWhenRefused) {
    const std::string user = "orvalo-" + std::to_string(getuid());
    const fs::path a = TestTmpDir() / "a", b = TestTmpDir() / "b", shared = TestTmpDir() / "shared";
    for (const fs::path& dir : {a, b, shared}) fs::create_directory(dir);
    fs::create_directory(shared / user);
    fs::permissions(shared / user, fs::perms::all);  // others could plant files there

    const TExeInfo info;
    const std::pair<fs::path, std::string> cases[] = {
        {a, (a / user).string() + "/"},
        {b, (b / user).string() + "/"},
        {shared, ""},
        {a, (a / user).string() + "/"},
    };
    for (const auto& [tmpdir, expected] : cases) {
        setenv("TMPDIR", tmpdir.c_str(), 1);
        EXPECT_EQ(info.TempDir(), expected) << tmpdir;
    }
}

TEST_F(ExeInfoTest, DescribesThisProgramAndMachine) {
    const TExeInfo info;
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    EXPECT_EQ(info.ComputerName(), host);
    EXPECT_EQ(info.ExeName(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(info.ProductName(), "Orvalo");
    EXPECT_TRUE(std::regex_match(info.FileVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << info.FileVersion();
    EXPECT_EQ(info.ProductVersion(), info.FileVersion());
    EXPECT_FALSE(info.OSName().empty());
    // Linux has no Windows folders.
    EXPECT_EQ(info.WindowsDir(), "");
    EXPECT_EQ(info.SystemDir(), "");
}
