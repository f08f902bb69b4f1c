// Reading a song file: its path from the host's UTF-8, and a reader of large
// blocks that steps over the holes of a sparse file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace in_mp3 {

// Where a long look through a file stops short: at a time, or once a flag
// is set (by default, never).
struct StopWhen {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* flag = nullptr;
    bool Never() const { return !flag && at == std::chrono::steady_clock::time_point::max(); }
    bool Now() const {
        return (flag && flag->load()) ||
               (at != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() > at);
    }
};

// path: 8-bit, UTF-8.
std::filesystem::path PathOf(const std::string& utf8);

// Reads a file forwards in large blocks. A look ahead past the block reads
// from the walk's place (Keep) on, so that the walk does not read the same
// bytes again when it steps back to its place.
class BlockReader {
public:
    BlockReader(const std::filesystem::path& path, long long size);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;
    bool Good() const { return static_cast<bool>(in_); }
    void Keep(long long pos) { keep_ = pos; }

    // n bytes at pos, or null where the file ends first.
    const unsigned char* At(long long pos, std::size_t n);

    // Moves pos to the first place before `end` where a frame header or an
    // ID3v2 tag may start (a byte 0xFF or 'I'), or to `end` when there is
    // none, looking at whole blocks at a time. False when a deadline passes
    // first: pos is then where it stopped. `deadline` (if any) counts only
    // once `unchecked` bytes have been looked at; `stop` once a block has.
    bool Scan(long long& pos, long long end, const std::chrono::steady_clock::time_point* deadline,
              long long unchecked, const StopWhen& stop);

private:
    std::ifstream in_;
#if defined(SEEK_DATA)
    int fd_ = -1;
    long long dataTo_ = 0;  // where the data Scan last found ends
#endif
    long long size_;
    std::vector<unsigned char> block_;
    long long start_ = 0;
    std::size_t filled_ = 0;
    long long keep_ = -1;
};

}  // namespace in_mp3
