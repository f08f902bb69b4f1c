// What a process holds: open files, threads and resident memory, read from
// /proc/self.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

struct ProcessCounts {
    int files = 0;
    int threads = 0;
    double residentMb = 0;

    static ProcessCounts Now() {
        namespace fs = std::filesystem;
        ProcessCounts c;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++c.files;
        --c.files;  // the iterator's own
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++c.threads;
        std::ifstream status("/proc/self/status");
        for (std::string key; status >> key;) {
            if (key == "VmRSS:") {
                double kb = 0;
                status >> kb;
                c.residentMb = kb / 1024;
                break;
            }
            status.ignore(1 << 12, '\n');
        }
        return c;
    }
};
