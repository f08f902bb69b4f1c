// What a process holds: open files, threads and resident memory, read from
// /proc/self.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

struct ProcessCounts {
    int files = 0;
    int threads = 0;
    double residentMb = 0;
    std::multiset<std::string> fileTargets;  // what each open file is

    static ProcessCounts Now() {
        namespace fs = std::filesystem;
        ProcessCounts c;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            ++c.files;
            std::error_code ec;
            c.fileTargets.insert(fs::read_symlink(entry.path(), ec).string());
        }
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

    // The files open here and not in the earlier counts, for a failure's text.
    std::string FilesNotIn(const ProcessCounts& earlier) const {
        std::multiset<std::string> extra;
        std::set_difference(fileTargets.begin(), fileTargets.end(), earlier.fileTargets.begin(),
                            earlier.fileTargets.end(), std::inserter(extra, extra.end()));
        std::string text;
        for (const std::string& target : extra) text += (text.empty() ? "" : ", ") + target;
        return text;
    }
};
