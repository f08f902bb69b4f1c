// Benchmarks of the output on a sound server, each figure beside its peer
// measured in the same run. Printed, never asserted. scripts/bench runs them.
//
//   server_bench eight RUNS SECONDS SERVERLOG BUSY FILE1..FILE8
//       RUNS times: eight slots playing, then eight mpg123 -o pulse playing
//       the same songs into the same server, with BUSY busy loops running
//       all the while. CPU per second of audio (the plug-ins' own process
//       against the players'), and the underruns the server logged for each
//       (from half a second after the starts to half a second before the
//       ends); medians over the runs.
//   server_bench crossfade RUNS SECONDS SERVERPID FILE1 FILE2
//       RUNS times: two slots playing steadily for SECONDS, then the same two
//       crossfading over SECONDS (a volume step of each every 10 ms, as the
//       console's crossfade makes them). CPU of this process and of the
//       server (SERVERPID), from their threads' run times in /proc (threads
//       that end meanwhile are not counted: none do), and the crossfade's
//       against the steady play's; medians over the runs, and the spread.
// The figures as heard (volume, pause, reported time) are plugins_bench
// heard's; the calls while a server hangs are timed by the plug-in tests.
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SlotBench.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Busy loops at the machine's normal priority, for as long as the object lives.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) pids_.push_back(Spawn({"sh", "-c", "while :; do :; done"}));
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Figures {
    double cpuPerAudio = 0;
    long underruns = 0;
};

bool PlaySlots(int seconds, const std::string& log, const std::vector<std::string>& files, Figures& figures) {
    TChannels channels;
    const std::string temp = SlotFolders();
    std::array<HWND, kPlayerCount> windows{};
    if (!OpenEight(channels, temp, files, windows)) return false;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) PlayPlayer(channels, n);
    figures.underruns = UnderrunsWhilePlaying(log, seconds);
    if (!WaitForEnds({windows.begin(), windows.end()}, std::chrono::seconds(seconds * 2 + 10))) return false;
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double audio = UnloadEight(channels);
    for (HWND window : windows) platform::DestroyMessageWindow(window);
    fs::remove_all(temp);
    figures.cpuPerAudio = cpu / audio;
    return true;
}

void PlayPeers(int seconds, const std::string& log, const std::vector<std::string>& files, Figures& figures) {
    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) commands.push_back({"mpg123", "-q", "-o", "pulse", file});
    long underruns = 0;
    std::thread counter([&] { underruns = UnderrunsWhilePlaying(log, seconds); });
    const auto [wall, cpu] = RunProcesses(commands);
    counter.join();
    figures.cpuPerAudio = cpu / (seconds * kPlayerCount);
    figures.underruns = underruns;
}

int Eight(int runs, int seconds, const std::string& log, int busy, const std::vector<std::string>& files) {
    std::vector<double> slotCpu, peerCpu, ratios, slotUnderruns, peerUnderruns;
    std::printf("eight songs on PulseAudio, %d runs, %d busy loop(s) running:\n", runs, busy);
    for (int run = 0; run < runs; ++run) {
        Figures slots, peers;
        {
            BusyLoops loops(busy);
            if (!PlaySlots(seconds, log, files, slots)) return 1;
            PlayPeers(seconds, log, files, peers);
        }
        slotCpu.push_back(slots.cpuPerAudio);
        peerCpu.push_back(peers.cpuPerAudio);
        ratios.push_back(slots.cpuPerAudio / peers.cpuPerAudio);
        slotUnderruns.push_back(static_cast<double>(slots.underruns));
        peerUnderruns.push_back(static_cast<double>(peers.underruns));
        std::printf("  run %d: slots %.4f CPU s per s of audio, %ld underruns; mpg123 -o pulse %.4f, %ld underruns; ratio %.2f\n",
                    run + 1, slots.cpuPerAudio, slots.underruns, peers.cpuPerAudio, peers.underruns,
                    ratios.back());
    }
    std::printf("  median: slots %.4f CPU s per s of audio, mpg123 -o pulse %.4f, slots / mpg123 %.2f\n",
                Median(slotCpu), Median(peerCpu), Median(ratios));
    std::printf("  median underruns in %d s: slots %.0f, mpg123 -o pulse %.0f\n", seconds - 1,
                Median(slotUnderruns), Median(peerUnderruns));
    return 0;
}

// CPU seconds of a process's threads so far, summed from
// /proc/PID/task/*/schedstat (nanoseconds; the clock ticks of /proc/PID/stat
// count in 10 ms, too coarse for a third of a second over 20 s).
double ProcessCpu(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    double seconds = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(dir + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) seconds += ns / 1e9;
    }
    return seconds;
}

// The same, by thread name (comm), for where the time goes.
std::map<std::string, double> ThreadCpu(pid_t pid) {
    std::map<std::string, double> byName;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat"), comm(task.path() / "comm");
        double ns = 0;
        std::string name;
        std::getline(comm, name);
        if (stat >> ns) byName[name] += ns / 1e9;
    }
    return byName;
}

// Two slots play for `seconds` from a second after their start; with
// `fade`, slot 1 goes from full volume to silence and slot 2 the other way
// meanwhile, a step every 10 ms; without, the same calls keep the volumes.
// The CPU of this process and of the server over that time.
bool PlayTwo(TChannels& channels, int seconds, pid_t server, bool fade, double& ours, double& theirs) {
    for (TPlayerNumber n = 1; n <= 2; ++n)
        if (!PlayPlayer(channels, n)) return false;
    std::this_thread::sleep_for(1s);
    Out_Module* one = channels.Players[1].OutModule;
    Out_Module* two = channels.Players[2].OutModule;
    const double oursBefore = ProcessCpu(getpid()), theirsBefore = ProcessCpu(server);
    const auto threadsBefore = ThreadCpu(getpid()), serverBefore = ThreadCpu(server);
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    auto next = start;
    for (auto now = start; now < end; now = Clock::now()) {
        const double done = fade ? std::min(1.0, Seconds(now - start) / seconds) : 0.0;
        one->SetVolume(static_cast<int>(std::lround(255 * (1 - done))));
        two->SetVolume(static_cast<int>(std::lround(255 * done)));
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    ours = ProcessCpu(getpid()) - oursBefore;
    theirs = ProcessCpu(server) - theirsBefore;
    std::string threads;
    for (const auto& [who, before] : {std::pair{ThreadCpu(getpid()), threadsBefore}, {ThreadCpu(server), serverBefore}}) {
        for (const auto& [name, seconds] : who) {
            const auto was = before.find(name);
            const double used = seconds - (was == before.end() ? 0.0 : was->second);
            if (used >= 0.005) threads += " " + name + " " + std::to_string(used).substr(0, 5);
        }
        threads += " |";
    }
    std::printf("    %s:%s\n", fade ? "crossfade" : "steady", threads.c_str());
    for (TPlayerNumber n = 1; n <= 2; ++n) StopPlayer(channels, n);
    return true;
}

int Crossfade(int runs, int seconds, pid_t server, const std::vector<std::string>& files) {
    TChannels channels;
    const std::string temp = SlotFolders();
    for (TPlayerNumber n = 1; n <= 2; ++n) {
        if (!LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
        InstallHostStubs(channels.Players[n]);
        if (!OpenSong(channels, n, files[n - 1], 255)) return 1;
    }
    std::printf("a %d s crossfade between two slots against the same two playing steadily, %d runs "
                "(CPU s, this process + the server):\n", seconds, runs);
    std::vector<double> steadyCpu, fadeCpu, ratios;
    for (int run = 0; run < runs; ++run) {
        double steadyOurs = 0, steadyServer = 0, fadeOurs = 0, fadeServer = 0;
        if (!PlayTwo(channels, seconds, server, false, steadyOurs, steadyServer) ||
            !PlayTwo(channels, seconds, server, true, fadeOurs, fadeServer))
            return 1;
        steadyCpu.push_back(steadyOurs + steadyServer);
        fadeCpu.push_back(fadeOurs + fadeServer);
        ratios.push_back(fadeCpu.back() / steadyCpu.back());
        std::printf("  run %d: steady %.2f + %.2f = %.2f; crossfade %.2f + %.2f = %.2f; ratio %.2f\n", run + 1,
                    steadyOurs, steadyServer, steadyCpu.back(), fadeOurs, fadeServer, fadeCpu.back(), ratios.back());
    }
    std::printf("  median: steady %.2f, crossfade %.2f, crossfade / steady %.2f (runs from %.2f to %.2f)\n",
                Median(steadyCpu), Median(fadeCpu), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    for (TPlayerNumber n = 1; n <= 2; ++n) UnloadPlayer(channels, n);
    fs::remove_all(temp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "eight" && argc == 6 + kPlayerCount)
        return Eight(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                     std::vector<std::string>(argv + 6, argv + argc));
    if (mode == "crossfade" && argc == 7)
        return Crossfade(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<pid_t>(std::atol(argv[4])),
                         {argv[5], argv[6]});
    std::fprintf(stderr, "usage: server_bench eight RUNS SECONDS SERVERLOG BUSY FILE1..FILE8\n"
                         "       server_bench crossfade RUNS SECONDS SERVERPID FILE1 FILE2\n");
    return 2;
}
