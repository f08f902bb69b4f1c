// The platform layer: posted messages across threads, library loading errors
// and the private temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "Platform.h"

namespace fs = std::filesystem;

namespace {

// Removes everything left in the queue by earlier tests. Each test's later peeks then see only
// what that test posted. The loop body is empty because removing each message is the whole point.
void DrainQueue() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// A post made from another thread after 50 ms must end WaitForMessage early. The wake hook must
// run exactly once, on the posting thread, and the message must arrive with its window, number and
// both parameters intact.
TEST(Messages, PostedFromAnotherThreadReachPeekMessageAndWakeTheWaiter) {
    DrainQueue();
    HWND window = platform::CreateMessageWindow();
    ASSERT_TRUE(IsWindow(window));

    // The hook writes these fields from the posting thread while the test thread owns them, so
    // both fields are atomics.
    struct Wake {
        std::atomic<int> calls{0};
        std::atomic<std::thread::id> thread{};
    } wake;
    platform::SetMessageWakeProc(
        [](void* context) {
            auto* w = static_cast<Wake*>(context);
            w->thread = std::this_thread::get_id();
            ++w->calls;
        },
        &wake);

    // Written by the posting thread and read only after join, which orders the write before the
    // read.
    std::thread::id poster;
    std::thread plugin([&] {
        poster = std::this_thread::get_id();
        // The 50 ms delay lets the main thread get into WaitForMessage first, so the wake has to
        // come from the post itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(PostMessage(window, WM_USER + 2, 7, -8));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::WaitForMessage(10000));
    // Woken by the post, not the timeout (which would also find the message).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    plugin.join();

    MSG msg{};
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    // WM_USER is 1024 in Win32, so WM_USER + 2 arrives as 1026. The lParam of -8 checks that a
    // negative value survives the trip.
    EXPECT_EQ(msg.message, 1026u);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(msg.lParam, -8);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(wake.calls, 1);
    // The hook ran on the thread that posted, not on the thread that was waiting.
    EXPECT_EQ(wake.thread.load(), poster);

    // The hook's context is a local of this test, so it must be cleared before the test returns
    // and a later post could call into it.
    platform::SetMessageWakeProc(nullptr, nullptr);
    platform::DestroyMessageWindow(window);
}

TEST(Messages, PeekFiltersByWindowAndRangeAndKeepsOrder) {
    DrainQueue();
    HWND a = platform::CreateMessageWindow();
    HWND b = platform::CreateMessageWindow();
    ASSERT_NE(a, b);
    PostMessage(a, 1, 0, 0);
    PostMessage(b, 2, 0, 0);
    PostMessage(a, 3, 0, 0);

    MSG msg{};
    // Filtering on b passes over a's earlier message 1 and takes 2, leaving 1 and 3 queued in post
    // order.
    ASSERT_TRUE(PeekMessage(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, 2u);
    // The range 3..3 passes over message 1. PM_NOREMOVE leaves 3 in the queue, so the next two
    // unfiltered peeks return 1 and then 3.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 3, 3, PM_NOREMOVE));
    EXPECT_EQ(msg.message, 3u);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, 1u);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, 3u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // With the queue empty, a 20 ms wait runs out and reports false.
    EXPECT_FALSE(platform::WaitForMessage(20));

    platform::DestroyMessageWindow(a);
    platform::DestroyMessageWindow(b);
}

TEST(Messages, ManyThreadsPostingAtOnceLoseNothingAndKeepEachThreadsOrder) {
    DrainQueue();
    HWND window = platform::CreateMessageWindow();
    // 8 threads times 2000 posts gives 16000 messages, all expected both in the queue and in the
    // wake count.
    constexpr int kThreads = 8, kPosts = 2000;
    std::atomic<int> wakes{0};
    platform::SetMessageWakeProc([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &wakes);
    // Holds every poster at the start line, so their posts overlap instead of running one thread
    // after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // wParam carries the thread's index and lParam its running count, so the reader can
            // check each thread's sequence separately.
            for (int i = 0; i < kPosts; ++i) EXPECT_TRUE(PostMessage(window, 1026, t, i));
        });
    go = true;
    // Drained while they post, as the GUI thread does.
    std::vector<LPARAM> next(kThreads, 0);
    int taken = 0;
    MSG msg{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The 30 s deadline ends the loop if messages are lost. The shortfall then shows up in taken
    // instead of the test hanging.
    while (taken < kThreads * kPosts && std::chrono::steady_clock::now() < deadline) {
        if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
        ASSERT_LT(msg.wParam, WPARAM(kThreads));
        // next[t] is the lParam expected next from thread t. For example, after 0, 1 and 2 from
        // thread 3, next[3] is 3, and any gap or reordering fails here.
        EXPECT_EQ(msg.lParam, next[msg.wParam]) << "thread " << msg.wParam;
        next[msg.wParam] = msg.lParam + 1;
        ++taken;
    }
    for (auto& poster : posters) poster.join();
    platform::SetMessageWakeProc(nullptr, nullptr);
    EXPECT_EQ(taken, kThreads * kPosts);
    // Once every post has been taken, each thread's counter stands at kPosts.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPosts) << "thread " << t;
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // The hook runs once per accepted post, with no merging of wakes.
    EXPECT_EQ(wakes, kThreads * kPosts);
    platform::DestroyMessageWindow(window);
}

TEST(Messages, RemovingTheWakeHookWaitsForCallsInFlight) {
    DrainQueue();
    HWND window = platform::CreateMessageWindow();
    struct Hook {
        std::atomic<bool> entered{false}, left{false};
        std::atomic<int> calls{0};
    } hook;
    platform::SetMessageWakeProc(
        [](void* context) {
            auto* h = static_cast<Hook*>(context);
            ++h->calls;
            h->entered = true;
            // The 200 ms sleep keeps the hook inside its call while the main thread removes it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            h->left = true;
        },
        &hook);
    // The hook runs on the posting thread, which leaves the main thread free to remove the hook
    // while that call is in flight.
    std::thread plugin([&] { PostMessage(window, 1026, 0, 0); });
    while (!hook.entered) std::this_thread::yield();

    // This must block until the running call returns. Only then is left already true.
    platform::SetMessageWakeProc(nullptr, nullptr);
    // The caller may now free the hook's context: nobody is inside it.
    EXPECT_TRUE(hook.left);
    plugin.join();
    // A post after removal still succeeds, but no hook runs, so calls stays at 1.
    EXPECT_TRUE(PostMessage(window, 1026, 0, 0));
    EXPECT_EQ(hook.calls, 1);

    // A hook that removes itself (from the posting thread) does not wait for itself.
    static std::atomic<int> selfRemovals{0};
    // A lambda converted to a plain function pointer cannot capture, so the counter is static and
    // the context is null.
    platform::SetMessageWakeProc(
        [](void*) {
            ++selfRemovals;
            // Removing itself from inside its own call must not wait for that call, or the posting
            // thread would block on itself.
            platform::SetMessageWakeProc(nullptr, nullptr);
        },
        nullptr);
    // The join returns only if the self-removal did not block the posting thread.
    std::thread([&] { PostMessage(window, 1026, 0, 0); }).join();
    EXPECT_TRUE(PostMessage(window, 1026, 0, 0));
    EXPECT_EQ(selfRemovals, 1);

    // Four posts from this test are still queued; they are removed so the next test starts empty.
    DrainQueue();
    platform::DestroyMessageWindow(window);
}

TEST(Messages, NoDeliveryToWindowsThatDoNotExist) {
    DrainQueue();
    HWND window = platform::CreateMessageWindow();
    std::atomic<int> wakes{0};
    platform::SetMessageWakeProc([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &wakes);
    EXPECT_TRUE(PostMessage(window, 1026, 0, 0));
    // Destroying the window also drops its queued message, as the final peek confirms.
    EXPECT_TRUE(platform::DestroyMessageWindow(window));
    EXPECT_FALSE(IsWindow(window));
    // Posts to a destroyed window or to a null handle are refused.
    EXPECT_FALSE(PostMessage(window, 1026, 0, 0));
    EXPECT_FALSE(PostMessage(nullptr, 1026, 0, 0));
    EXPECT_FALSE(platform::DestroyMessageWindow(window));
    platform::SetMessageWakeProc(nullptr, nullptr);
    EXPECT_EQ(wakes, 1);  // refused posts wake nobody
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // dropped with its window

    // The application window exists, and every call returns the same handle.
    HWND app = platform::GetApplicationWindow();
    EXPECT_TRUE(IsWindow(app));
    EXPECT_EQ(platform::GetApplicationWindow(), app);
}

TEST(Libraries, FailuresGiveNullAndTheLoadersReason) {
    // The loader's reason names the path that failed.
    EXPECT_EQ(LoadLibrary("/nonexistent/in_mp3.dll"), nullptr);
    EXPECT_NE(platform::LastLoadError().find("/nonexistent/in_mp3.dll"), std::string::npos);

    // The helper library sits in Plugins next to the test binary, which /proc/self/exe locates on
    // Linux.
    const fs::path noExport = fs::read_symlink("/proc/self/exe").parent_path() / "Plugins/no_export.dll";
    HMODULE lib = LoadLibrary(noExport.c_str());
    ASSERT_NE(lib, nullptr);
    // A missing export gives null, and the error names the symbol that was looked up.
    EXPECT_EQ(GetProcAddress(lib, "winampGetInModule2"), nullptr);
    EXPECT_NE(platform::LastLoadError().find("winampGetInModule2"), std::string::npos);
    // An export the library does have is found, so the null above comes from the missing name and
    // not from a broken handle.
    EXPECT_NE(GetProcAddress(lib, "orvaloNotAPlugin"), nullptr);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_FALSE(FreeLibrary(nullptr));
}

class TempPath : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern holds the created folder's path
        // afterwards.
        char pattern[] = "/tmp/orvalo-tmpdir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Records whether TMPDIR was set at all, so TearDown can unset it instead of leaving it
        // empty.
        const char* old = std::getenv("TMPDIR");
        saved = old ? old : "";
        hadTmpdir = old != nullptr;
        // The trailing slash checks that TempPath joins without doubling it: dir is
        // root/orvalo-<uid>.
        setenv("TMPDIR", (root.string() + "/").c_str(), 1);
        dir = root / ("orvalo-" + std::to_string(getuid()));
    }
    void TearDown() override {
        if (hadTmpdir) setenv("TMPDIR", saved.c_str(), 1);
        else unsetenv("TMPDIR");
        // Removes the whole tree, including the per-user folder that TempPath made under it.
        fs::remove_all(root);
    }
    fs::path root, dir;
    std::string saved;
    bool hadTmpdir = false;
};

TEST_F(TempPath, IsAPrivateFolderOfTheUser) {
    const std::string expected = dir.string() + "/";
    EXPECT_EQ(platform::TempPath(), expected);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may read, write or enter the folder: the mode is exactly 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Reused as it is.
    fs::create_directory(dir / "Player1");
    // A second call finds the folder already there and leaves its contents alone.
    EXPECT_EQ(platform::TempPath(), expected);
    EXPECT_TRUE(fs::is_directory(dir / "Player1"));

    // Win32's buffer rules: too small a buffer gets the size needed.
    char small[4];
    // When the buffer is too small, the return is the length plus one for the terminating null.
    EXPECT_EQ(GetTempPath(sizeof small, small), expected.size() + 1);
    std::string buffer(expected.size() + 1, 'x');
    // When there is room for the null, the return is the length without it.
    EXPECT_EQ(GetTempPath(buffer.size(), buffer.data()), expected.size());
    EXPECT_STREQ(buffer.c_str(), expected.c_str());
}

TEST_F(TempPath, RefusesAFolderOthersCouldWriteOrPlant) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& dir, const fs::path& root);
        // Marks cases that call chown, which needs root; those cases are skipped for other users.
        bool needsRoot;
    };
    const Case cases[] = {
        {"group-writable", [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             fs::permissions(d, fs::perms::owner_all | fs::perms::group_all);
         }, false},
        {"world-writable", [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             fs::permissions(d, fs::perms::all);
         }, false},
        {"a symlink to a private folder", [](const fs::path& d, const fs::path& r) {
             fs::create_directory(r / "elsewhere");
             fs::permissions(r / "elsewhere", fs::perms::owner_all);
             // The link's target is private, yet a link standing at the expected name is still
             // refused.
             fs::create_directory_symlink(r / "elsewhere", d);
         }, false},
        {"a file", [](const fs::path& d, const fs::path&) { std::fclose(std::fopen(d.c_str(), "w")); },
         false},
        {"owned by another user", [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             fs::permissions(d, fs::perms::owner_all);
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        // Clears both the planted name and the previous case's link target before the next case
        // plants its own.
        fs::remove_all(dir);
        fs::remove_all(root / "elsewhere");
        c.plant(dir, root);
        char buffer[MAX_PATH + 1] = "unchanged";
        // A return of 0 is how GetTempPath reports the refusal.
        EXPECT_EQ(GetTempPath(sizeof buffer, buffer), 0u);
        EXPECT_EQ(platform::TempPath(), "");
    }
}

TEST_F(TempPath, LongerThanMaxPathComesWhole) {
    fs::path deep = root;
    while (deep.string().size() < 2 * MAX_PATH) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    // No trailing slash here, unlike SetUp. The expected value shows that TempPath adds exactly
    // one.
    setenv("TMPDIR", deep.c_str(), 1);
    const std::string expected = (deep / ("orvalo-" + std::to_string(getuid()))).string() + "/";
    EXPECT_EQ(platform::TempPath(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(TempPath, FallsBackToTmpWithoutTmpdir) {
    for (bool empty : {false, true}) {
        if (empty) setenv("TMPDIR", "", 1);
        else unsetenv("TMPDIR");
        // An unset TMPDIR and an empty one both fall back to /tmp.
        EXPECT_EQ(platform::TempPath(), "/tmp/orvalo-" + std::to_string(getuid()) + "/") << empty;
    }
}

TEST_F(TempPath, RefusesARelativeTmpdir) {
    // Started from a folder where such a relative path already leads somewhere.
    const fs::path saved = fs::current_path();
    // With the working directory at root, "tmp" and "." would resolve to real folders. A refusal
    // therefore cannot come from the folder being absent.
    fs::current_path(root);
    const std::string user = "orvalo-" + std::to_string(getuid());
    for (const char* relative : {".", "./", "tmp", "tmp/", "../" }) {
        SCOPED_TRACE(relative);
        fs::create_directories(root / "tmp");
        setenv("TMPDIR", relative, 1);
        char buffer[MAX_PATH + 1] = "unchanged";
        EXPECT_EQ(GetTempPath(sizeof buffer, buffer), 0u);
        EXPECT_EQ(platform::TempPath(), "");
        // Nothing is created where the relative path would have led.
        EXPECT_FALSE(fs::exists(root / user));
        EXPECT_FALSE(fs::exists(root / "tmp" / user));
    }
    fs::current_path(saved);
}

// Reuses the TempPath fixture only for its fresh root folder, which is removed afterwards.
class TrustedCopy : public TempPath {};

// Creates an empty file, then sets exactly the given mode, replacing whatever the umask left.
void MakeFile(const fs::path& path, fs::perms perms) {
    std::fclose(std::fopen(path.c_str(), "w"));
    fs::permissions(path, perms);
}

TEST_F(TrustedCopy, OnlyAPrivateFileOfItsOwnIsTrustedAndARefusalSaysWhy) {
    const fs::path good = root / "good.dll";
    MakeFile(good, fs::perms::owner_read | fs::perms::owner_write);
    // A regular file that only its owner can write, with a single link, passes.
    EXPECT_TRUE(platform::IsTrustedCopy(good.string()));

    struct Case {
        const char* name;
        void (*plant)(const fs::path& copy, const fs::path& good);
        const char* reason;
        bool needsRoot;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, "No such file", false},
        {"a folder", [](const fs::path& c, const fs::path&) { fs::create_directory(c); },
         "not a regular file", false},
        {"a symbolic link to a good file",
         [](const fs::path& c, const fs::path& g) { fs::create_symlink(g, c); },
         "not a regular file", false},
        {"group-writable",
         [](const fs::path& c, const fs::path&) {
             // The group write bit alone is enough for a refusal.
             MakeFile(c, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         },
         "writable by group or others", false},
        {"world-writable",
         [](const fs::path& c, const fs::path&) {
             MakeFile(c, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
         },
         "writable by group or others", false},
        {"a hard link to another name",
         [](const fs::path& c, const fs::path& g) { fs::create_hard_link(g, c); },
         "has other hard links", false},
        {"owned by another user",
         [](const fs::path& c, const fs::path&) {
             MakeFile(c, fs::perms::owner_read | fs::perms::owner_write);
             // Changing the owner needs root, as in the TempPath case.
             ASSERT_EQ(chown(c.c_str(), 65534, 65534), 0);
         },
         "owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) continue;
        const fs::path copy = root / "copy.dll";
        // Clears whatever the previous case planted at copy.dll, whether a file, a folder or a
        // link.
        fs::remove_all(copy);
        c.plant(copy, good);
        EXPECT_FALSE(platform::IsTrustedCopy(copy.string()));
        // The refusal must name both the path and the case's reason; the message is printed when
        // either is missing.
        EXPECT_NE(platform::LastLoadError().find(copy.string()), std::string::npos)
            << platform::LastLoadError();
        EXPECT_NE(platform::LastLoadError().find(c.reason), std::string::npos)
            << platform::LastLoadError();
    }
    // The good file is trusted again once its other name is gone.
    fs::remove(root / "copy.dll");
    // Removing copy.dll brings good.dll's link count back to one.
    EXPECT_TRUE(platform::IsTrustedCopy(good.string()));
}

}  // namespace
