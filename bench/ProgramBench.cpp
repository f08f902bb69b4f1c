// The real program on an X server, driven as a user drives it (xdotool clicks
// Init, types each song's path into the open dialog, clicks Play), beside
// eight mpg123 -o pulse playing the same songs into the same sound server in
// the same run. Figures are printed, never asserted. scripts/bench runs it on
// an Xvfb and a PulseAudio of its own.
//
//   program_bench RUNS SECONDS SERVERPID SONG1..SONG8
//       RUNS times: the program started with eight slots loaded, measured
//       idle for SECONDS; then playing the eight songs for SECONDS; then
//       eight mpg123 -o pulse for SECONDS. Per thread of the program and per
//       process of the players: CPU (the scheduler's nanoseconds on a CPU,
//       or clock ticks where the kernel keeps no schedstat) and wakeups
//       (voluntary and involuntary context switches), and the sound server's (SERVERPID)
//       CPU meanwhile; medians over the runs. Songs of SECONDS + 3 s or more.
// Needs DISPLAY (an X server with nothing else on it) and PULSE_SERVER.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSlots = 8;

// Runs a command (no shell) to its end; its standard output, and whether it
// ended with 0.
std::pair<std::string, bool> Capture(const std::vector<std::string>& command) {
    int fds[2];
    if (pipe(fds) != 0) return {{}, false};
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), ::environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; started && (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds[0]);
    int status = 0;
    if (started) waitpid(pid, &status, 0);
    return {out, started && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

bool Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return Capture(args).second;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// User and system clock ticks of a process or a thread (its stat file).
long long Ticks(const std::string& statPath) {
    const std::string stat = ReadFile(statPath);
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

const long long kNsPerTick = 1'000'000'000LL / sysconf(_SC_CLK_TCK);

// Nanoseconds a thread has run, from its schedstat: clock ticks are 10 ms,
// a tenth of the 1 % the GUI thread is held to over 10 s. Ticks where the
// kernel keeps no schedstat.
long long CpuNs(const fs::path& taskDir) {
    std::istringstream schedstat(ReadFile(taskDir / "schedstat"));
    long long ns = 0;
    if (schedstat >> ns) return ns;
    return Ticks(taskDir / "stat") * kNsPerTick;
}

long Switches(const std::string& statusPath) {
    std::istringstream status(ReadFile(statusPath));
    std::string key;
    long total = 0;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            long n = 0;
            status >> n;
            total += n;
        }
        status.ignore(1 << 12, '\n');
    }
    return total;
}

struct Counts {
    long long ns = 0;
    long wakeups = 0;
    Counts& operator+=(const Counts& o) {
        ns += o.ns;
        wakeups += o.wakeups;
        return *this;
    }
};

// The program's threads in the groups the figures name.
std::string Group(pid_t pid, const std::string& tid, const std::string& comm, const std::string& program) {
    if (tid == std::to_string(pid)) return "GUI thread";
    if (comm == "threaded-ml") return "output loops";
    if (comm == program) return "decoders, other plug-in threads";
    if (comm == "QXcbEventQueue") return "Qt's X event thread";
    return "other Qt threads";
}

// Every live thread of a process now: its group's ticks and wakeups by tid.
struct Snapshot {
    std::map<std::string, std::pair<std::string, Counts>> threads;  // tid -> group, counts
    long long processTicks = 0;                                       // dead threads too
};

Snapshot Take(pid_t pid, bool grouped) {
    Snapshot s;
    const std::string dir = "/proc/" + std::to_string(pid);
    s.processTicks = Ticks(dir + "/stat");
    std::string program = ReadFile(dir + "/comm");
    if (!program.empty() && program.back() == '\n') program.pop_back();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir + "/task", error)) {
        const std::string tid = entry.path().filename().string();
        std::string comm = ReadFile(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const std::string group = grouped ? Group(pid, tid, comm, program) : "process";
        s.threads[tid] = {group, {CpuNs(entry.path()), Switches(entry.path() / "status")}};
    }
    return s;
}

// What each group spent between two snapshots; threads born meanwhile count
// from their start. "whole" is the live threads together, plus what the
// process's own clock ticks show beyond them (threads that ended meanwhile).
std::map<std::string, Counts> Spent(const Snapshot& before, const Snapshot& after) {
    std::map<std::string, Counts> spent;
    Counts whole;
    for (const auto& [tid, thread] : after.threads) {
        Counts c = thread.second;
        if (auto it = before.threads.find(tid); it != before.threads.end()) {
            c.ns -= it->second.second.ns;
            c.wakeups -= it->second.second.wakeups;
        }
        spent[thread.first] += c;
        whole += c;
    }
    const long long processNs = (after.processTicks - before.processTicks) * kNsPerTick;
    // Ticks are sampled: only a gap of more than two of them is a thread gone.
    if (processNs > whole.ns + 2 * kNsPerTick) whole.ns = processNs;
    spent["whole"] = whole;
    return spent;
}

// One stretch of SECONDS over some processes and the sound server.
struct Stretch {
    std::map<std::string, Counts> groups;  // "whole" for all processes together
    Counts server;
    double seconds = 0;
};

Stretch Measure(const std::vector<pid_t>& pids, pid_t server, bool grouped, int seconds) {
    std::vector<Snapshot> before;
    for (pid_t pid : pids) before.push_back(Take(pid, grouped));
    const Snapshot serverBefore = Take(server, false);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Stretch s;
    s.seconds = Seconds(Clock::now() - start);
    for (std::size_t i = 0; i < pids.size(); ++i)
        for (const auto& [group, c] : Spent(before[i], Take(pids[i], grouped))) s.groups[group] += c;
    s.server = Spent(serverBefore, Take(server, false))["whole"];
    return s;
}

int SinkInputs() {
    const auto [out, ok] = Capture({"pactl", "list", "short", "sink-inputs"});
    int lines = 0;
    for (char c : out) lines += c == '\n';
    return ok ? lines : -1;
}

// The program with its own temporary folder for the slots, its window found.
class Program {
public:
    explicit Program(const std::string& tmp) {
        setenv("TMPDIR", tmp.c_str(), 1);
        pid_ = Spawn({ORVALO_PROGRAM});
        unsetenv("TMPDIR");
    }
    ~Program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }

    bool FindWindow() {
        const auto [out, ok] =
            Capture({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvalo$"});
        window_ = out.substr(0, out.find('\n'));
        if (!ok || window_.empty()) return false;
        std::this_thread::sleep_for(500ms);  // let it paint
        std::istringstream geometry(Capture({"xdotool", "getwindowgeometry", "--shell", window_}).first);
        std::map<std::string, int> values;
        for (std::string line; std::getline(geometry, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        x_ = values["X"];
        // The client area is 546 pixels high; the menu bar takes the rest.
        y_ = values["Y"] + values["HEIGHT"] - 546;
        return values["WIDTH"] > 0;
    }

    // Init: the open dialog, the song's path typed into it, Return. Once
    // more when that did not load it (on a busy machine a click or some of
    // the typing can be lost), from a closed dialog.
    bool Load(int slot, const std::string& song) {
        if (TryLoad(slot, song)) return true;
        Xdo({"key", "Escape"});
        return WaitForDialog(false) && TryLoad(slot, song);
    }
    bool Play(int slot) { return Click(slot, 58); }

    // File > Exit, as the user ends it; killed if it does not end.
    bool Close() {
        Xdo({"mousemove", "--sync", std::to_string(x_ + 14), std::to_string(y_ - 8), "click", "1"});
        std::this_thread::sleep_for(300ms);
        Xdo({"key", "Up", "Return"});
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    bool TryLoad(int slot, const std::string& song) {
        if (!Click(slot, 26)) return false;
        if (!WaitForDialog(true)) return false;
        std::this_thread::sleep_for(300ms);
        if (!Xdo({"type", "--delay", "2", song})) return false;
        // The file name's completion list can pop up under the typing and take
        // the first Return; the dialog then stays open.
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(300ms);
            if (!Xdo({"key", "Return"})) return false;
            if (WaitForDialog(false, 30)) return true;
        }
        return false;
    }

    // A slot's panel, as the console places them; its buttons 84 pixels down.
    bool Click(int slot, int left) {
        static constexpr int kLeft[] = {8, 128, 248, 368, 8, 128, 248, 368};
        static constexpr int kTop[] = {256, 256, 256, 256, 392, 392, 392, 392};
        return Xdo({"mousemove", "--sync", std::to_string(x_ + kLeft[slot - 1] + left),
                    std::to_string(y_ + kTop[slot - 1] + 84), "click", "1"});
    }
    bool WaitForDialog(bool open, int tenths = 200) {
        for (int i = 0; i < tenths; ++i) {
            std::istringstream windows(Capture({"xdotool", "search", "--onlyvisible", "--name", "."}).first);
            bool other = false;
            for (std::string w; windows >> w;) other |= w != window_;
            if (other == open) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    pid_t pid_ = -1;
    std::string window_;
    int x_ = 0, y_ = 0;
};

struct Run {
    Stretch idle, ours, theirs;
    int ourStreams = 0, theirStreams = 0;
};

bool RunOnce(int seconds, pid_t server, const std::vector<std::string>& songs, Run& run) {
    std::string tmp = (fs::temp_directory_path() / "orvalo-program-benchXXXXXX").string();
    if (!mkdtemp(tmp.data())) return false;
    bool ok = false;
    {
        Program program(tmp);
        if (program.Pid() <= 0 || !program.FindWindow()) {
            std::fprintf(stderr, "the program's window did not come\n");
        } else {
            ok = true;
            for (int n = 1; n <= kSlots && ok; ++n) {
                ok = program.Load(n, songs[n - 1]);
                if (!ok) std::fprintf(stderr, "slot %d: the song could not be loaded\n", n);
            }
        }
        if (ok) {
            std::this_thread::sleep_for(1s);
            run.idle = Measure({program.Pid()}, server, true, seconds);
            for (int n = 1; n <= kSlots; ++n) program.Play(n);
            std::this_thread::sleep_for(1s);
            run.ourStreams = SinkInputs();
            run.ours = Measure({program.Pid()}, server, true, seconds);
            if (!program.Close()) std::fprintf(stderr, "the program did not end by File > Exit\n");
        }
    }
    fs::remove_all(tmp);
    if (!ok) return false;

    std::vector<pid_t> peers;
    for (const auto& song : songs) peers.push_back(Spawn({"mpg123", "-q", "-o", "pulse", song}));
    std::this_thread::sleep_for(1s);
    run.theirStreams = SinkInputs();
    run.theirs = Measure(peers, server, false, seconds);
    for (pid_t pid : peers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return true;
}

double Core(long long ns, double seconds) { return 100.0 * ns / 1e9 / seconds; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 + kSlots) {
        std::fprintf(stderr, "usage: program_bench RUNS SECONDS SERVERPID SONG1..SONG8\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]), seconds = std::atoi(argv[2]);
    const pid_t server = std::atoi(argv[3]);
    const std::vector<std::string> songs(argv + 4, argv + argc);
    if (runs < 1 || seconds < 1 || server <= 0 || kill(server, 0) != 0) {
        std::fprintf(stderr, "program_bench: RUNS and SECONDS from 1, SERVERPID a live process\n");
        return 2;
    }

    // Per run, % of a core and wakeups a second of each figure.
    std::map<std::string, std::vector<double>> core, wakeups;
    std::vector<double> ratio, ratioWithServer, ourStreams, theirStreams;
    const auto add = [&](const std::string& name, const Counts& c, double s) {
        core[name].push_back(Core(c.ns, s));
        wakeups[name].push_back(c.wakeups / s);
    };
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (!RunOnce(seconds, server, songs, run)) return 1;
        for (const auto& [group, c] : run.ours.groups) add("ours: " + group, c, run.ours.seconds);
        add("ours: sound server", run.ours.server, run.ours.seconds);
        add("idle: whole", run.idle.groups["whole"], run.idle.seconds);
        add("idle: GUI thread", run.idle.groups["GUI thread"], run.idle.seconds);
        add("idle: sound server", run.idle.server, run.idle.seconds);
        add("theirs: whole", run.theirs.groups["whole"], run.theirs.seconds);
        add("theirs: sound server", run.theirs.server, run.theirs.seconds);
        const double ours = Core(run.ours.groups["whole"].ns, run.ours.seconds);
        const double theirs = Core(run.theirs.groups["whole"].ns, run.theirs.seconds);
        const double ourServer = Core(run.ours.server.ns, run.ours.seconds);
        const double theirServer = Core(run.theirs.server.ns, run.theirs.seconds);
        ratio.push_back(ours / theirs);
        ratioWithServer.push_back((ours + ourServer) / (theirs + theirServer));
        ourStreams.push_back(run.ourStreams);
        theirStreams.push_back(run.theirStreams);
    }

    const auto row = [&](const char* label, const std::string& name) {
        std::printf("  %-36s %6.2f %% of a core %8.0f wakeups/s\n", label, Median(core[name]),
                    Median(wakeups[name]));
    };
    std::printf("the program on X playing eight songs against eight mpg123 -o pulse, %d s each, "
                "median of %d run(s)\n(goals: ours <= 0.5x theirs, ours + server <= 0.8x theirs + server, "
                "GUI thread <= 1 %%; idle < 1 %%):\n",
                seconds, runs);
    std::printf(" eight slots playing (%.0f streams on the server):\n", Median(ourStreams));
    row("GUI thread", "ours: GUI thread");
    row("output loops (libpulse)", "ours: output loops");
    row("decoders, other plug-in threads", "ours: decoders, other plug-in threads");
    row("Qt's X event thread", "ours: Qt's X event thread");
    row("other Qt threads", "ours: other Qt threads");
    row("the whole process", "ours: whole");
    row("the sound server meanwhile", "ours: sound server");
    std::printf(" eight mpg123 -o pulse (%.0f streams on the server):\n", Median(theirStreams));
    row("the eight processes", "theirs: whole");
    row("the sound server meanwhile", "theirs: sound server");
    std::printf(" eight slots loaded, nothing playing:\n");
    row("GUI thread", "idle: GUI thread");
    row("the whole process", "idle: whole");
    row("the sound server meanwhile", "idle: sound server");
    std::printf(" ratios:\n");
    std::printf("  %-36s %6.2f\n", "ours / theirs", Median(ratio));
    std::printf("  %-36s %6.2f\n", "(ours + server) / (theirs + server)", Median(ratioWithServer));
    std::vector<double> wakeupRatio;
    for (int i = 0; i < runs; ++i)
        wakeupRatio.push_back(wakeups["ours: whole"][i] / wakeups["theirs: whole"][i]);
    std::printf("  %-36s %6.2f\n", "wakeups ours / theirs", Median(wakeupRatio));
    return 0;
}
