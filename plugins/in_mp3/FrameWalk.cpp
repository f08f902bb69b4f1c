#include "FrameWalk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "BlockReader.h"
#include "Headers.h"

namespace in_mp3 {

bool FrameWalk::OneRate() const {
    return std::all_of(runs.begin(), runs.end(), [&](const Run& r) { return r.rate == runs.front().rate; });
}

long long FrameWalk::StreamBytes() const {
    const long long frames = ranges.empty() ? 0 : ranges.back().at + ranges.back().to - ranges.back().from;
    return frames + tail.to - tail.from;
}

namespace {

using Clock = std::chrono::steady_clock;

// The junk a walk looks at before its time limit counts: a small file is
// walked whole however busy the machine is, and measured the same each time.
constexpr long long kUncheckedJunk = 8 << 20;

// Adds bytes [from, to) of the file to what the decoder is given.
void AddRange(FrameWalk& walk, long long from, long long to) {
    if (!walk.ranges.empty() && walk.ranges.back().to == from) {
        walk.ranges.back().to = to;
        return;
    }
    const long long at = walk.ranges.empty() ? 0 : walk.ranges.back().at + walk.ranges.back().to - walk.ranges.back().from;
    walk.ranges.push_back({from, to, at});
}

// The free-format frame size (without padding) of the header at pos: the
// distance to the next header of the same stream, 0 when none is near.
int FreeFrameBytes(BlockReader& reader, long long pos, long long end) {
    const long long most = std::min<long long>(end, pos + kMaxFreeFrame + 4 + 1);
    const unsigned char* p = reader.At(pos, 4);
    if (!p) return 0;
    const unsigned char b1 = p[1], b2 = p[2] & 0xFC;
    const int padding = (p[2] >> 1) & 1;
    const int layer = 4 - ((p[1] >> 1) & 3);
    for (long long q = pos + 16; q + 4 <= most; ++q) {
        const unsigned char* h = reader.At(q, 4);
        if (!h) return 0;
        if (h[0] == 0xFF && h[1] == b1 && (h[2] & 0xFC) == b2) {
            const long long bytes = q - pos - padding * (layer == 1 ? 4 : 1);
            return bytes > 4 ? static_cast<int>(bytes) : 0;
        }
    }
    return 0;
}

// How many frames a walk that may stop short takes between two looks.
constexpr int kFramesPerLook = 256;

// Walks on from walk.resume to the file's end, or until it has spent
// junkBudget out of sync, or until `stop`.
bool WalkOnFrom(FrameWalk& walk, const std::filesystem::path& file, std::chrono::nanoseconds junkBudget,
                const StopWhen& stop) {
    BlockReader reader(file, walk.bytes);
    if (!reader.Good()) return false;

    // The tags at the end: ID3v1, and an APE tag before it or in its place.
    long long end = walk.bytes;
    walk.tail = {end, end, 0};
    if (const unsigned char* p = reader.At(end - 128, 128); p && std::memcmp(p, "TAG", 3) == 0) {
        end -= 128;
        walk.tail.from = end;
    }
    if (const unsigned char* p = reader.At(end - 32, 32); p && std::memcmp(p, "APETAGEX", 8) == 0) {
        const long long tag = static_cast<long long>(Little32(p + 12)) + ((p[23] & 0x80) ? 32 : 0);
        if (tag >= 32 && tag <= end) end -= tag;
    }

    long long pos = std::min(walk.resume, end);
    bool synced = walk.resumeSynced && pos == walk.resume;
    long long frameEnd = synced ? pos : -1;  // where the last frame taken ends
    long long undecided = -1;                // the first header the end cut short
    std::chrono::nanoseconds junkSpent{0};
    long long junkBytes = 0;
    bool lost = false;  // out of sync since lostAt
    Clock::time_point lostAt{};
    const bool stops = !stop.Never();
    int unlooked = 0;  // frames taken since the last look at `stop`
    walk.complete = true;
    Header h, next;
    while (pos + 4 <= end) {
        reader.Keep(pos);
        const std::size_t look = static_cast<std::size_t>(std::min<long long>(10, end - pos));
        const unsigned char* block = reader.At(pos, look);
        if (!block) break;
        // A copy: looking further (a free-format frame's size, the next
        // header) may read the block anew.
        unsigned char head[10] = {};
        std::memcpy(head, block, look);
        const unsigned char* p = head;
        if (look == 10) {
            if (const long long tag = Id3v2Size(p)) {
                if (pos + tag > end && undecided < 0) undecided = pos;
                // The decoder reads the title from the tag at the start.
                if (pos == 0) AddRange(walk, 0, std::min(tag, end));
                pos += tag;
                synced = false;
                continue;
            }
        }
        int freeBytes = walk.freeBytes;
        if (freeBytes == 0 && IsFreeFormat(p)) freeBytes = FreeFrameBytes(reader, pos, end);
        if (ParseHeader(p, h, freeBytes) && pos + h.bytes <= end) {
            // Out of sync, a header counts only when another of the same
            // stream follows it, or the audio ends with it.
            bool take = synced || pos + h.bytes + 4 > end;
            if (!take) {
                const unsigned char* q = reader.At(pos + h.bytes, 4);
                take = q && ParseHeader(q, next, freeBytes) && next.layer == h.layer && next.rate == h.rate;
            }
            if (take) {
                if (IsFreeFormat(p)) walk.freeBytes = freeBytes;
                undecided = -1;  // what the end cut short before is not a frame
                if (lost) junkSpent += Clock::now() - lostAt, lost = false;
                const bool first = !walk.seenFirst;
                walk.seenFirst = true;
                if (first && h.layer == 3) {
                    // A Xing/Info frame: libmpg123 reads it and does not play it.
                    const unsigned char* f = reader.At(pos, static_cast<std::size_t>(h.bytes));
                    const int at = 4 + h.sideInfo;
                    if (f && h.bytes >= at + 16 &&
                        (std::memcmp(f + at, "Xing", 4) == 0 || std::memcmp(f + at, "Info", 4) == 0)) {
                        walk.headerFrame = true;
                        const unsigned long flags = Big32(f + at + 4);
                        int field = at + 8;
                        if (flags & 1) walk.headerFrames = Big32(f + field), field += 4;
                        if (flags & 2) walk.headerBytes = Big32(f + field);
                        AddRange(walk, pos, pos + h.bytes);
                        pos += h.bytes;
                        frameEnd = pos;
                        synced = true;
                        continue;
                    }
                }
                AddRange(walk, pos, pos + h.bytes);
                if (walk.frames % FrameWalk::kIndexStep == 0)
                    walk.offsets.push_back(walk.ranges.back().at + pos - walk.ranges.back().from);
                if (walk.runs.empty() || walk.runs.back().rate != h.rate ||
                    walk.runs.back().samplesPerFrame != h.samples)
                    walk.runs.push_back({walk.frames, h.rate, h.samples});
                ++walk.frames;
                const double duration = static_cast<double>(h.samples) / h.rate;
                walk.seconds += duration;
                walk.kbpsSeconds += h.kbps * duration;
                pos += h.bytes;
                frameEnd = pos;
                synced = true;
                if (stops && ++unlooked == kFramesPerLook) {
                    unlooked = 0;
                    if (stop.Now()) {
                        walk.complete = false;
                        break;
                    }
                }
                continue;
            }
        } else if (synced && end - pos >= 128 && std::memcmp(head, "TAG", 3) == 0) {
            pos += 128;  // the ID3v1 tag of a part joined to the next
            continue;
        } else if (undecided < 0 && (h.bytes = 0, ParseHeader(p, h, freeBytes)) && pos + h.bytes > end) {
            undecided = pos;  // a frame the end cuts short: whole once the file has grown
        }
        synced = false;
        ++pos;
        if (junkBudget == kNoBudget) {
            if (!reader.Scan(pos, end, nullptr, 0, stop)) {
                walk.complete = false;
                break;
            }
            continue;
        }
        const auto now = Clock::now();
        if (!lost) lostAt = now, lost = true;
        const Clock::time_point deadline = lostAt + (junkBudget - junkSpent);
        const long long from = pos;
        const bool done = reader.Scan(pos, end, &deadline, std::max(0ll, kUncheckedJunk - junkBytes), stop);
        junkBytes += pos - from;
        if (!done) {
            walk.complete = false;
            break;
        }
    }
    constexpr long long kMark = 64;
    reader.Keep(-1);  // far from where the walk stopped: read only these
    const auto mark = [&](long long at, long long n) {
        const unsigned char* p = n > 0 ? reader.At(at, static_cast<std::size_t>(n)) : nullptr;
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    };
    walk.firstBytes = mark(0, std::min(kMark, walk.bytes));
    walk.lastBytes = mark(std::max(0ll, walk.bytes - kMark), std::min(kMark, walk.bytes));
    walk.resume = walk.complete && undecided >= 0 ? std::min(undecided, pos) : std::min(pos, end);
    walk.resumeSynced = walk.resume == frameEnd;
    walk.tail.at = walk.ranges.empty() ? 0 : walk.ranges.back().at + walk.ranges.back().to - walk.ranges.back().from;
    if (walk.seconds > 0) walk.averageKbps = static_cast<int>(std::lround(walk.kbpsSeconds / walk.seconds));
    return true;
}

bool Stat(const std::filesystem::path& file, long long& bytes, std::filesystem::file_time_type& modified) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return false;
    bytes = static_cast<long long>(std::filesystem::file_size(file, ec));
    if (ec) return false;
    modified = std::filesystem::last_write_time(file, ec);
    return !ec;
}

// Whether the file still begins and goes on as it did when `walk` was made.
bool GrewAtItsEnd(const std::filesystem::path& file, const FrameWalk& walk) {
    std::ifstream in(file, std::ios::binary);
    const auto same = [&](long long at, const std::string& bytes) {
        std::string now(bytes.size(), '\0');
        in.clear();
        in.seekg(at);
        in.read(now.data(), static_cast<std::streamsize>(now.size()));
        return in && now == bytes;
    };
    return in && same(0, walk.firstBytes) &&
           same(walk.bytes - static_cast<long long>(walk.lastBytes.size()), walk.lastBytes);
}

}  // namespace

namespace {

StopWhen StopAfter(std::chrono::nanoseconds budget, const std::atomic<bool>* flag = nullptr) {
    StopWhen stop;
    stop.flag = flag;
    const auto now = Clock::now();
    if (budget != kNoBudget && budget < Clock::time_point::max() - now) stop.at = now + budget;
    return stop;
}

std::shared_ptr<const FrameWalk> WalkFileUntil(const std::string& path, std::chrono::nanoseconds junkBudget,
                                               const StopWhen& stop) {
    const std::filesystem::path file = PathOf(path);
    auto walk = std::make_shared<FrameWalk>();
    walk->path = path;
    if (!Stat(file, walk->bytes, walk->modified)) return nullptr;
    if (!WalkOnFrom(*walk, file, junkBudget, stop)) return nullptr;
    return walk;
}

}  // namespace

std::shared_ptr<const FrameWalk> WalkFile(const std::string& path, std::chrono::nanoseconds junkBudget,
                                          std::chrono::nanoseconds budget) {
    return WalkFileUntil(path, junkBudget, StopAfter(budget));
}

std::shared_ptr<const FrameWalk> WalkOn(const std::shared_ptr<const FrameWalk>& walk, std::chrono::nanoseconds junkBudget,
                                        std::chrono::nanoseconds budget, const std::atomic<bool>* cancel) {
    if (!walk) return nullptr;
    const StopWhen stop = StopAfter(budget, cancel);
    const std::filesystem::path file = PathOf(walk->path);
    long long bytes = 0;
    std::filesystem::file_time_type modified;
    if (!Stat(file, bytes, modified)) return nullptr;
    const bool same = bytes == walk->bytes && modified == walk->modified;
    if (same && walk->complete) return walk;
    // A file that grew is taken to have grown at its end, as a recording
    // being written does; one changed otherwise is walked anew.
    if (!same && (bytes <= walk->bytes || !GrewAtItsEnd(file, *walk)))
        return WalkFileUntil(walk->path, junkBudget, stop);
    auto more = std::make_shared<FrameWalk>(*walk);
    more->bytes = bytes;
    more->modified = modified;
    if (!WalkOnFrom(*more, file, junkBudget, stop)) return nullptr;
    return more;
}

}  // namespace in_mp3
