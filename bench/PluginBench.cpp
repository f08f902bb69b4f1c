// Benchmarks of the real plug-ins, each against a peer measured in the same
// run. Figures are printed, never asserted. scripts/bench runs them all.
//
//   plugins_bench decode FILE            in_mp3 flat out vs mpg123 -t
//   plugins_bench eight SECONDS FILE...  eight slots playing vs eight mpg123
//   plugins_bench start FILE LABEL       Play to the first output time
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "WinampIOPlugins.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Plugin(const char* name) { return std::string(ORVALO_PLUGIN_DIR) + "/" + name; }

// Sleeps until every window has had its end message; the waiting must not
// cost the process CPU of its own.
bool WaitForEnds(std::vector<HWND> windows, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    MSG msg;
    while (!windows.empty()) {
        while (PeekMessage(&msg, nullptr, kSongEndMessage, kSongEndMessage, PM_REMOVE))
            std::erase(windows, msg.hwnd);
        if (windows.empty()) break;
        if (Clock::now() > deadline) return false;
        platform::WaitForMessage(500);
    }
    return true;
}

// Runs the commands at once; returns their wall time and CPU seconds.
std::pair<double, double> RunProcesses(const std::vector<std::vector<std::string>>& commands) {
    const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& command : commands) {
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            pids.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

// An output that takes everything at once: in_mp3 then runs as fast as it decodes.
std::atomic<long long> flatBytes{0};
int FlatOpen(int, int, int, int, int) { return 0; }
void FlatClose() {}
int FlatWrite(char*, int length) { flatBytes += length; return 0; }
int FlatCanWrite() { return 1 << 30; }
int FlatIsPlaying() { return 0; }
int FlatPause(int) { return 0; }
void FlatInt(int) {}
int FlatTime() { return 0; }
void FlatWindow(HWND) {}
void FlatNothing() {}
char flatDescription[] = "flat out";
Out_Module flatOut = {OUT_VER, flatDescription, 1, nullptr, nullptr, FlatWindow, FlatWindow,
                      FlatNothing, FlatNothing, FlatOpen, FlatClose, FlatWrite, FlatCanWrite,
                      FlatIsPlaying, FlatPause, FlatInt, FlatInt, FlatInt, FlatTime, FlatTime};

std::string TempFolders() {
    std::string pattern = (fs::temp_directory_path() / "orvalo-benchXXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    for (int n = 1; n <= kPlayerCount; ++n) fs::create_directory(fs::path(pattern) / ("Player" + std::to_string(n)));
    return pattern + "/";
}

int Decode(const std::string& file) {
    TChannels channels;
    const std::string temp = TempFolders();
    if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    In_Module* in = p.InModule;
    in->outMod = &flatOut;
    const HWND window = platform::CreateMessageWindow();
    in->hMainWindow = window;

    constexpr int kRounds = 5;
    double best = 1e9, bestCpu = 0;
    int lengthMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        if (in->Play(file.c_str()) != 0 || !WaitForEnds({window}, 60s)) return 1;
        const double wall = Seconds(Clock::now() - start);
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
        lengthMs = in->GetLength();
        in->Stop();
        if (wall < best) best = wall, bestCpu = cpu;
    }
    in->outMod = p.OutModule;
    UnloadPlayer(channels, 1);

    double peer = 1e9;
    for (int round = 0; round < kRounds; ++round)
        peer = std::min(peer, RunProcesses({{"mpg123", "-q", "-t", file}}).first);
    const double audio = lengthMs / 1000.0;
    std::printf("decode %.0f s of audio, best of %d:\n", audio, kRounds);
    std::printf("  in_mp3 (Play to end message)  %7.1f ms  %6.0fx real time  (%.1f ms CPU)\n",
                best * 1000, audio / best, bestCpu * 1000);
    std::printf("  mpg123 -t (whole process)     %7.1f ms  %6.0fx real time\n", peer * 1000, audio / peer);
    std::printf("  in_mp3 time / mpg123 time     %7.2f\n", best / peer);
    fs::remove_all(temp);
    return 0;
}

int Eight(int seconds, const std::vector<std::string>& files) {
    TChannels channels;
    const std::string temp = TempFolders();
    std::array<HWND, kPlayerCount> windows{};
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) {
        if (!LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
        InstallHostStubs(channels.Players[n]);
        if (!OpenSong(channels, n, files[n - 1], 255)) return 1;
        windows[n - 1] = platform::CreateMessageWindow();
        channels.Players[n].InModule->hMainWindow = windows[n - 1];
    }
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) PlayPlayer(channels, n);
    if (!WaitForEnds({windows.begin(), windows.end()}, std::chrono::seconds(seconds * 2 + 10))) return 1;
    const double wall = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    double audio = 0;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) audio += channels.Players[n].InModule->GetLength() / 1000.0;
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) UnloadPlayer(channels, n);

    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) commands.push_back({"mpg123", "-q", "-t", file});
    const auto [peerWall, peerCpu] = RunProcesses(commands);

    std::printf("eight songs at once, %.0f s of audio in all:\n", audio);
    std::printf("  8 slots playing (in_mp3 + out_ds)  %.4f CPU s per s of audio  (%.1f s CPU in %.1f s)\n",
                cpu / audio, cpu, wall);
    std::printf("  8 mpg123 -t processes              %.4f CPU s per s of audio  (%.2f s CPU in %.2f s)\n",
                peerCpu / audio, peerCpu, peerWall);
    std::printf("  slots / mpg123                     %.2f\n", (cpu / audio) / (peerCpu / audio));
    fs::remove_all(temp);
    return 0;
}

int Start(const std::string& file, const std::string& label) {
    TChannels channels;
    const std::string temp = TempFolders();
    if (!LoadPlayer(channels, 1, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
    TPlayer& p = channels.Players[1];
    InstallHostStubs(p);
    constexpr int kRounds = 20;
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        p.OutModule->SetVolume(0);
        const auto start = Clock::now();
        if (p.InModule->Play(file.c_str()) != 0) return 1;
        while (p.InModule->GetOutputTime() == 0) {
            if (Clock::now() - start > 5s) return 1;
            std::this_thread::sleep_for(100us);
        }
        ms.push_back(Seconds(Clock::now() - start) * 1000);
        p.InModule->Stop();
    }
    UnloadPlayer(channels, 1);
    std::sort(ms.begin(), ms.end());
    std::printf("Play to first output time, %s, %d rounds: median %.1f ms, min %.1f, max %.1f\n",
                label.c_str(), kRounds, ms[kRounds / 2], ms.front(), ms.back());
    fs::remove_all(temp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "decode" && argc == 3) return Decode(argv[2]);
    if (mode == "eight" && argc == 3 + kPlayerCount)
        return Eight(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (mode == "start" && argc == 4) return Start(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: plugins_bench decode FILE | eight SECONDS FILE1..FILE8 | start FILE LABEL\n");
    return 2;
}
