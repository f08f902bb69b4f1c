// Benchmarks of the output on a sound server, each figure beside its peer
// measured in the same run. Printed, never asserted. scripts/bench runs them.
//
//   server_bench eight RUNS SECONDS SERVERLOG BUSY FILE1..FILE8
//       RUNS times: eight slots playing, then eight mpg123 -o pulse playing
//       the same songs into the same server, with BUSY busy loops running
//       all the while. CPU per second of audio (the plug-ins' own process
//       against the players'), and the underruns the server logged for each
//       (from half a second after the starts to half a second before the
//       ends); medians over the runs. With SERVERPIDS (separated by
//       commas), the server's CPU meanwhile too, and that of eight mpg123
//       asking for the slots' latency (15 ms), for what it costs the server.
//   server_bench show RUNS SECONDS SERVERPIDS FILE1 FILE2 LOOPFILE
//       RUNS times, two slots for SECONDS each way: playing steadily;
//       crossfading (a volume step of each every 10 ms, as the console's
//       fades make them); slot 1 fading out; both falling to silence in
//       0.45 s again and again (a panic's pace throughout); and both playing
//       LOOPFILE (one second) looped without a seam. CPU of this process and
//       of the server's processes (SERVERPIDS, separated by commas), from
//       their threads' run times in /proc (threads that end meanwhile are not
//       counted: none do); each against the steady play and the crossfade,
//       medians over the runs, and the spread.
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

// The server's processes together.
double ServerCpu(const std::vector<pid_t>& server) {
    double sum = 0;
    for (pid_t pid : server) sum += ProcessCpu(pid);
    return sum;
}

struct Figures {
    double cpuPerAudio = 0;
    double serverPerAudio = 0;  // the server's processes meanwhile
    long underruns = 0;
};

bool PlaySlots(int seconds, const std::string& log, const std::vector<pid_t>& server,
               const std::vector<std::string>& files, Figures& figures) {
    TChannels channels;
    const std::string temp = SlotFolders();
    std::array<HWND, kPlayerCount> windows{};
    if (!OpenEight(channels, temp, files, windows)) return false;
    const double cpuBefore = CpuSeconds(RUSAGE_SELF), serverBefore = ServerCpu(server);
    for (TPlayerNumber n = 1; n <= kPlayerCount; ++n) PlayPlayer(channels, n);
    figures.underruns = UnderrunsWhilePlaying(log, seconds);
    if (!WaitForEnds({windows.begin(), windows.end()}, std::chrono::seconds(seconds * 2 + 10))) return false;
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double serverCpu = ServerCpu(server) - serverBefore;
    const double audio = UnloadEight(channels);
    for (HWND window : windows) platform::DestroyMessageWindow(window);
    fs::remove_all(temp);
    figures.cpuPerAudio = cpu / audio;
    figures.serverPerAudio = serverCpu / audio;
    return true;
}

// latencyMs: asked of the server for each player (libpulse's
// PULSE_LATENCY_MSEC), 0 for mpg123's own.
void PlayPeers(int seconds, const std::string& log, const std::vector<pid_t>& server,
               const std::vector<std::string>& files, int latencyMs, Figures& figures) {
    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) {
        std::vector<std::string> command{"mpg123", "-q", "-o", "pulse", file};
        if (latencyMs > 0) command.insert(command.begin(), {"env", "PULSE_LATENCY_MSEC=" + std::to_string(latencyMs)});
        commands.push_back(command);
    }
    long underruns = 0;
    std::thread counter([&] { underruns = UnderrunsWhilePlaying(log, seconds); });
    const double serverBefore = ServerCpu(server);
    const auto [wall, cpu] = RunProcesses(commands);
    const double serverCpu = ServerCpu(server) - serverBefore;
    counter.join();
    figures.cpuPerAudio = cpu / (seconds * kPlayerCount);
    figures.serverPerAudio = serverCpu / (seconds * kPlayerCount);
    figures.underruns = underruns;
}

int Eight(int runs, int seconds, const std::string& log, int busy, const std::vector<std::string>& files,
          const std::vector<pid_t>& server) {
    std::vector<double> slotCpu, peerCpu, ratios, slotUnderruns, peerUnderruns;
    std::vector<double> slotServer, peerServer, quickServer, withServer;
    std::printf("eight songs on %s, %d runs, %d busy loop(s) running:\n",
                server.empty() ? "PulseAudio" : "the server", runs, busy);
    for (int run = 0; run < runs; ++run) {
        Figures slots, peers, quick;
        {
            BusyLoops loops(busy);
            if (!PlaySlots(seconds, log, server, files, slots)) return 1;
            PlayPeers(seconds, log, server, files, 0, peers);
            // The peers asking for the slots' latency: what a short one costs the server.
            if (!server.empty()) PlayPeers(seconds, log, server, files, 15, quick);
        }
        slotCpu.push_back(slots.cpuPerAudio);
        peerCpu.push_back(peers.cpuPerAudio);
        ratios.push_back(slots.cpuPerAudio / peers.cpuPerAudio);
        slotUnderruns.push_back(static_cast<double>(slots.underruns));
        peerUnderruns.push_back(static_cast<double>(peers.underruns));
        std::printf("  run %d: slots %.4f CPU s per s of audio, %ld underruns; mpg123 -o pulse %.4f, %ld underruns; ratio %.2f\n",
                    run + 1, slots.cpuPerAudio, slots.underruns, peers.cpuPerAudio, peers.underruns,
                    ratios.back());
        if (server.empty()) continue;
        slotServer.push_back(slots.serverPerAudio);
        peerServer.push_back(peers.serverPerAudio);
        quickServer.push_back(quick.serverPerAudio);
        withServer.push_back((slots.cpuPerAudio + slots.serverPerAudio) / (peers.cpuPerAudio + peers.serverPerAudio));
        std::printf("         the server meanwhile: %.4f for the slots, %.4f for mpg123, %.4f for mpg123 at 15 ms; "
                    "slots + server / mpg123 + server %.2f\n",
                    slots.serverPerAudio, peers.serverPerAudio, quick.serverPerAudio, withServer.back());
    }
    std::printf("  median: slots %.4f CPU s per s of audio, mpg123 -o pulse %.4f, slots / mpg123 %.2f\n",
                Median(slotCpu), Median(peerCpu), Median(ratios));
    std::printf("  median underruns in %d s: slots %.0f, mpg123 -o pulse %.0f\n", seconds - 1,
                Median(slotUnderruns), Median(peerUnderruns));
    if (!server.empty())
        std::printf("  median, with the server's CPU: the server %.4f for the slots, %.4f for mpg123 (%.4f with "
                    "mpg123 at the slots' 15 ms); slots + server / mpg123 + server %.2f\n",
                    Median(slotServer), Median(peerServer), Median(quickServer), Median(withServer));
    return 0;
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

// What the two slots do while they are measured: their volumes at t seconds
// into it, stepped every 10 ms as the console's fades step them.
struct Act {
    const char* name;
    bool loop;  // the slots play the loop song, looping without a seam
    std::array<int, 2> (*volumes)(double t, double seconds);
};

constexpr Act kActs[] = {
    // The same calls as a fade makes, keeping the volumes.
    {"steady", false, [](double, double) { return std::array<int, 2>{255, 255}; }},
    {"crossfade", false,
     [](double t, double seconds) {
         const double done = std::min(1.0, t / seconds);
         return std::array<int, 2>{static_cast<int>(std::lround(255 * (1 - done))),
                                   static_cast<int>(std::lround(255 * done))};
     }},
    // Slot 1 fades out over the whole time; slot 2 plays on.
    {"fade-out", false,
     [](double t, double seconds) {
         return std::array<int, 2>{static_cast<int>(std::lround(255 * (1 - std::min(1.0, t / seconds)))), 255};
     }},
    // Both fall to silence in 0.45 s, again and again: a panic's pace all along.
    {"panic", false,
     [](double t, double) {
         const double done = std::min(1.0, std::fmod(t, 0.5) / 0.45);
         const int v = static_cast<int>(std::lround(255 * (1 - done)));
         return std::array<int, 2>{v, v};
     }},
    // A one-second song in each slot, looped without a seam: a join a second.
    {"loop", true, [](double, double) { return std::array<int, 2>{255, 255}; }},
};

// Two slots play for `seconds` from a second after their start, doing what
// `act` says. The CPU of this process and of the server's processes over that
// time.
bool PlayTwo(TChannels& channels, TPlayerNumber first, int seconds, const std::vector<pid_t>& server, const Act& act,
             double& ours, double& theirs) {
    const auto serverCpu = [&] {
        double sum = 0;
        for (pid_t pid : server) sum += ProcessCpu(pid);
        return sum;
    };
    for (TPlayerNumber n = first; n <= first + 1; ++n)
        if (!PlayPlayer(channels, n)) return false;
    std::this_thread::sleep_for(1s);
    Out_Module* one = channels.Players[first].OutModule;
    Out_Module* two = channels.Players[first + 1].OutModule;
    const double oursBefore = ProcessCpu(getpid()), theirsBefore = serverCpu();
    const auto threadsBefore = ThreadCpu(getpid());
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    auto next = start;
    for (auto now = start; now < end; now = Clock::now()) {
        const auto [v1, v2] = act.volumes(Seconds(now - start), seconds);
        one->SetVolume(v1);
        two->SetVolume(v2);
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    ours = ProcessCpu(getpid()) - oursBefore;
    theirs = serverCpu() - theirsBefore;
    std::string threads;
    for (const auto& [name, seconds] : ThreadCpu(getpid())) {
        const auto was = threadsBefore.find(name);
        const double used = seconds - (was == threadsBefore.end() ? 0.0 : was->second);
        if (used >= 0.005) threads += " " + name + " " + std::to_string(used).substr(0, 5);
    }
    std::printf("    %s:%s\n", act.name, threads.c_str());
    for (TPlayerNumber n = first; n <= first + 1; ++n) StopPlayer(channels, n);
    return true;
}

// The server's processes: pids separated by commas.
std::vector<pid_t> PidsOf(const std::string& list) {
    std::vector<pid_t> pids;
    std::stringstream in(list);
    for (std::string pid; std::getline(in, pid, ',');)
        if (!pid.empty()) pids.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
    return pids;
}

int Show(int runs, int seconds, const std::string& serverPids, const std::vector<std::string>& files) {
    const std::vector<pid_t> server = PidsOf(serverPids);
    const std::string temp = SlotFolders();
    // Slots 1 and 2 the two songs, 3 and 4 the loop song looped.
    TChannels channels;
    for (TPlayerNumber n = 1; n <= 4; ++n) {
        {
            if (!LoadPlayer(channels, n, Plugin("in_mp3.dll"), Plugin("out_ds.dll"), temp)) return 1;
            InstallHostStubs(channels.Players[n]);
            if (!OpenSong(channels, n, n <= 2 ? files[n - 1] : files[2], 255)) return 1;
            if (n > 2) {
                const auto setLoop = ExportOf<SetLoopProc>(channels.Players[n].InDll, kSetLoopExport);
                if (!setLoop) return 1;
                setLoop(1);
            }
        }
    }
    std::printf("two slots for %d s, steady, crossfading, one fading out, both at a panic's pace, and both "
                "looping a one-second song; %d runs (CPU s, this process + the server):\n",
                seconds, runs);
    std::map<std::string, std::vector<double>> cpu, ratios;
    for (int run = 0; run < runs; ++run) {
        std::printf("  run %d:", run + 1);
        std::map<std::string, double> total;
        for (const Act& act : kActs) {
            double ours = 0, theirs = 0;
            std::printf("\n");
            if (!PlayTwo(channels, act.loop ? 3 : 1, seconds, server, act, ours, theirs)) return 1;
            total[act.name] = ours + theirs;
            std::printf("    %s %.2f + %.2f = %.2f\n", act.name, ours, theirs, ours + theirs);
        }
        for (const Act& act : kActs) {
            cpu[act.name].push_back(total[act.name]);
            ratios[act.name].push_back(total[act.name] / total["steady"]);
        }
    }
    std::printf("  medians (CPU s; against steady play, and against the crossfade):\n");
    const double crossfade = Median(cpu["crossfade"]);
    for (const Act& act : kActs) {
        auto& r = ratios[act.name];
        std::printf("    %-9s %.2f  / steady %.2f (runs %.2f to %.2f)  / crossfade %.2f\n", act.name,
                    Median(cpu[act.name]), Median(r), *std::min_element(r.begin(), r.end()),
                    *std::max_element(r.begin(), r.end()), Median(cpu[act.name]) / crossfade);
    }
    for (TPlayerNumber n = 1; n <= 4; ++n) UnloadPlayer(channels, n);
    fs::remove_all(temp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "eight" && (argc == 6 + kPlayerCount || argc == 7 + kPlayerCount))
        return Eight(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                     std::vector<std::string>(argv + 6, argv + 6 + kPlayerCount),
                     argc == 7 + kPlayerCount ? PidsOf(argv[6 + kPlayerCount]) : std::vector<pid_t>{});
    if (mode == "show" && argc == 8)
        return Show(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], {argv[5], argv[6], argv[7]});
    std::fprintf(stderr, "usage: server_bench eight RUNS SECONDS SERVERLOG BUSY FILE1..FILE8 [SERVERPIDS]\n"
                         "       server_bench show RUNS SECONDS SERVERPIDS FILE1 FILE2 LOOPFILE\n");
    return 2;
}
