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
// The figures as heard (volume, pause, reported time) are plugins_bench
// heard's; the calls while a server hangs are timed by the plug-in tests.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "eight" && argc == 6 + kPlayerCount)
        return Eight(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                     std::vector<std::string>(argv + 6, argv + argc));
    std::fprintf(stderr, "usage: server_bench eight RUNS SECONDS SERVERLOG BUSY FILE1..FILE8\n");
    return 2;
}
