// What the benchmarks share: clocks, CPU time, resident memory and running
// peer programs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN (waited for).
inline double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory of a process now, in MB (VmRSS of /proc/PID/status).
inline double ResidentMb(pid_t pid = 0) {
    std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// Starts a command with its output thrown away; the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), ::environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs the commands at once to their end; their wall time and CPU seconds.
inline std::pair<double, double> RunProcesses(const std::vector<std::vector<std::string>>& commands) {
    const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& command : commands)
        if (pid_t pid = Spawn(command); pid > 0) pids.push_back(pid);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

// A fresh private folder with the eight slot folders, as the console makes
// them; with its trailing '/'. Empty when it cannot be made.
inline std::string SlotFolders() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "orvalo-benchXXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    for (int n = 1; n <= 8; ++n) fs::create_directory(fs::path(pattern) / ("Player" + std::to_string(n)));
    return pattern + "/";
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
