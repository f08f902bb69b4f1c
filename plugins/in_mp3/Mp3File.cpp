#include "Mp3File.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace in_mp3 {

namespace {

// Enough to step over a damaged stretch of a real song, small enough that a
// file with no MPEG audio in it is refused at once.
constexpr long kResyncLimitBytes = 256 * 1024;

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// ID3v1 text is ISO 8859-1.
std::string Latin1ToUtf8(const char* text, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}


// libmpg123 decodes layer III with this many samples of delay; its gapless
// cuts count them in.
constexpr long kDecoderDelay = 529;

// One MPEG audio frame header.
struct Header {
    bool mpeg1 = false;
    int lsf = 0;  // 0: MPEG 1, 1: MPEG 2 and 2.5
    int layer = 0;
    int kbps = 0;
    long rate = 0;
    bool mono = false;
    int bytes = 0;
    int samples = 0;
    int sideInfo = 0;  // layer III: bytes of side information after the header
};

// A free-format header (bit rate index 0) carries no frame size: it is the
// stream's, found from the distance between its first two headers.
bool IsFreeFormat(const unsigned char* p) { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[2] >> 4) == 0; }

// freeBytes: the size of the stream's free-format frames without padding, 0
// when not known.
bool ParseHeader(const unsigned char* p, Header& h, int freeBytes = 0) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layerBits = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    if (bitrateIndex == 0 && freeBytes <= 0) return false;
    static constexpr int kKbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr long kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    h.mpeg1 = version == 3;
    h.lsf = h.mpeg1 ? 0 : 1;
    h.layer = 4 - layerBits;
    h.kbps = kKbps[h.lsf][h.layer - 1][bitrateIndex];
    h.rate = kRates[version == 3 ? 0 : version == 2 ? 1 : 2][rateIndex];
    const int padding = (p[2] >> 1) & 1;
    h.mono = (p[3] >> 6) == 3;
    const long bits = h.kbps * 1000L;
    switch (h.layer) {
    case 1:
        h.bytes = static_cast<int>((12 * bits / h.rate + padding) * 4);
        h.samples = 384;
        break;
    case 2:
        h.bytes = static_cast<int>(144 * bits / h.rate + padding);
        h.samples = 1152;
        break;
    default:
        h.bytes = static_cast<int>((h.mpeg1 ? 144 : 72) * bits / h.rate + padding);
        h.samples = h.mpeg1 ? 1152 : 576;
        h.sideInfo = h.mpeg1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
        break;
    }
    if (bitrateIndex == 0) {
        h.bytes = freeBytes + padding * (h.layer == 1 ? 4 : 1);
        h.kbps = static_cast<int>(std::lround(h.bytes * 8.0 * h.rate / h.samples / 1000));
    }
    return h.bytes > 4;
}

// The junk a walk looks at before its time limit counts: a small file is
// walked whole however busy the machine is, and measured the same each time.
constexpr long long kUncheckedJunk = 8 << 20;

// The largest free-format frame libmpg123 takes.
constexpr int kMaxFreeFrame = 2880;

unsigned long Big32(const unsigned char* p) {
    return static_cast<unsigned long>(p[0]) << 24 | static_cast<unsigned long>(p[1]) << 16 |
           static_cast<unsigned long>(p[2]) << 8 | p[3];
}

unsigned long Little32(const unsigned char* p) {
    return static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[2]) << 16 |
           static_cast<unsigned long>(p[1]) << 8 | p[0];
}

// The size of the ID3v2 tag at p (header, body and footer), or 0.
long long Id3v2Size(const unsigned char* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    const long long body = (p[6] << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
    return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

// Half a megabyte a read: junk is looked through while the block is still
// in the core's own cache (measured against 128 KiB to 2 MiB: 512 KiB walked
// a gigabyte of zeros 10-15 % faster than 1 MiB, whose blocks fall out of
// it). The fuzzing harness builds this file with small blocks, so that its
// small inputs cross block ends as a long song does.
#ifndef IN_MP3_READ_BLOCK
#define IN_MP3_READ_BLOCK (1 << 19)
#endif

// Reads a file forwards in large blocks. A look ahead past the block reads
// from the walk's place (Keep) on, so that the walk does not read the same
// bytes again when it steps back to its place.
class BlockReader {
public:
    BlockReader(const std::filesystem::path& path, long long size)
        : in_(path, std::ios::binary), size_(size), block_(IN_MP3_READ_BLOCK) {
#if defined(SEEK_DATA)
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    }
    ~BlockReader() {
#if defined(SEEK_DATA)
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;
    bool Good() const { return static_cast<bool>(in_); }
    void Keep(long long pos) { keep_ = pos; }

    // n bytes at pos, or null where the file ends first.
    const unsigned char* At(long long pos, std::size_t n) {
        if (pos < 0 || pos + static_cast<long long>(n) > size_) return nullptr;
        if (pos >= start_ && pos + static_cast<long long>(n) <= start_ + static_cast<long long>(filled_))
            return block_.data() + (pos - start_);
        const long long from = keep_ >= 0 && keep_ <= pos ? keep_ : pos;
        const auto need = static_cast<std::size_t>(pos - from) + n;
        if (need > block_.size()) block_.resize(need);
        in_.clear();
        in_.seekg(from);
        in_.read(reinterpret_cast<char*>(block_.data()), static_cast<std::streamsize>(block_.size()));
        start_ = from;
        filled_ = static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0));
        return filled_ >= need ? block_.data() + (pos - from) : nullptr;
    }

    // Moves pos to the first place before `end` where a frame header or an
    // ID3v2 tag may start (a byte 0xFF or 'I'), or to `end` when there is
    // none, looking at whole blocks at a time. False when a deadline passes
    // first: pos is then where it stopped. `deadline` (if any) counts only
    // once `unchecked` bytes have been looked at; `stopAt` once a block has.
    bool Scan(long long& pos, long long end, const std::chrono::steady_clock::time_point* deadline,
              long long unchecked, std::chrono::steady_clock::time_point stopAt) {
        const long long from = pos;
        while (pos < end) {
            if (deadline && pos - from >= unchecked && std::chrono::steady_clock::now() > *deadline) return false;
            if (pos > from && stopAt != std::chrono::steady_clock::time_point::max() &&
                std::chrono::steady_clock::now() > stopAt)
                return false;
#if defined(SEEK_DATA)
            // A hole of a sparse file (a download made room for, say) reads
            // as zeros: stepped over without reading it.
            if (fd_ >= 0 && pos >= dataTo_) {
                const auto data = static_cast<long long>(::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA));
                if (data < 0 && errno == ENXIO) {
                    pos = end;  // holes to the end of the file
                    return true;
                }
                if (data > pos) {
                    pos = std::min(data, end);
                    Keep(pos);  // nothing before the hole is wanted again
                    continue;
                }
                const auto hole = static_cast<long long>(::lseek(fd_, static_cast<off_t>(pos), SEEK_HOLE));
                dataTo_ = hole > pos ? hole : end;
            }
#endif
            auto n = static_cast<std::size_t>(std::min<long long>(end - pos, static_cast<long long>(block_.size())));
            // What the block read last still holds is looked at first: junk
            // full of 0xFF and 'I' bytes stops the scan every hundred bytes or
            // so, and must not cost a block's read each time.
            if (pos >= start_ && pos < start_ + static_cast<long long>(filled_))
                n = std::min(n, static_cast<std::size_t>(start_ + static_cast<long long>(filled_) - pos));
            const unsigned char* p = At(pos, n);
            if (!p) {
                // The file ended early: what there is, byte by byte.
                const unsigned char* q = At(pos, 1);
                if (!q) {
                    pos = end;
                    return true;
                }
                if (*q == 0xFF || *q == 'I') return true;
                ++pos;
                continue;
            }
            const auto* ff = static_cast<const unsigned char*>(std::memchr(p, 0xFF, n));
            const auto* id = static_cast<const unsigned char*>(std::memchr(p, 'I', ff ? static_cast<std::size_t>(ff - p) : n));
            if (const unsigned char* hit = id ? id : ff) {
                pos += hit - p;
                return true;
            }
            pos += static_cast<long long>(n);
            Keep(pos);
        }
        pos = end;
        return true;
    }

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

}  // namespace

bool FrameWalk::OneRate() const {
    return std::all_of(runs.begin(), runs.end(), [&](const Run& r) { return r.rate == runs.front().rate; });
}

long long FrameWalk::StreamBytes() const {
    const long long frames = ranges.empty() ? 0 : ranges.back().at + ranges.back().to - ranges.back().from;
    return frames + tail.to - tail.from;
}

namespace {

using Clock = std::chrono::steady_clock;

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

// How many frames a walk with a deadline takes between two looks at the clock.
constexpr int kFramesPerLook = 256;

// Walks on from walk.resume to the file's end, or until it has spent
// junkBudget out of sync, or until stopAt.
bool WalkOnFrom(FrameWalk& walk, const std::filesystem::path& file, std::chrono::nanoseconds junkBudget,
                Clock::time_point stopAt) {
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
    const bool timed = stopAt != Clock::time_point::max();
    int untimedFrames = 0;  // taken since the clock was last looked at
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
                if (timed && ++untimedFrames == kFramesPerLook) {
                    untimedFrames = 0;
                    if (Clock::now() > stopAt) {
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
            if (!reader.Scan(pos, end, nullptr, 0, stopAt)) {
                walk.complete = false;
                break;
            }
            continue;
        }
        const auto now = Clock::now();
        if (!lost) lostAt = now, lost = true;
        const Clock::time_point deadline = lostAt + (junkBudget - junkSpent);
        const long long from = pos;
        const bool done = reader.Scan(pos, end, &deadline, std::max(0ll, kUncheckedJunk - junkBytes), stopAt);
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

Clock::time_point StopAt(std::chrono::nanoseconds budget) {
    const auto now = Clock::now();
    return budget == kNoBudget || budget >= Clock::time_point::max() - now ? Clock::time_point::max() : now + budget;
}

std::shared_ptr<const FrameWalk> WalkFileUntil(const std::string& path, std::chrono::nanoseconds junkBudget,
                                               Clock::time_point stopAt) {
    const std::filesystem::path file = PathOf(path);
    auto walk = std::make_shared<FrameWalk>();
    walk->path = path;
    if (!Stat(file, walk->bytes, walk->modified)) return nullptr;
    if (!WalkOnFrom(*walk, file, junkBudget, stopAt)) return nullptr;
    return walk;
}

}  // namespace

std::shared_ptr<const FrameWalk> WalkFile(const std::string& path, std::chrono::nanoseconds junkBudget,
                                          std::chrono::nanoseconds budget) {
    return WalkFileUntil(path, junkBudget, StopAt(budget));
}

std::shared_ptr<const FrameWalk> WalkOn(const std::shared_ptr<const FrameWalk>& walk,
                                        std::chrono::nanoseconds junkBudget, std::chrono::nanoseconds budget) {
    if (!walk) return nullptr;
    const Clock::time_point stopAt = StopAt(budget);
    const std::filesystem::path file = PathOf(walk->path);
    long long bytes = 0;
    std::filesystem::file_time_type modified;
    if (!Stat(file, bytes, modified)) return nullptr;
    const bool same = bytes == walk->bytes && modified == walk->modified;
    if (same && walk->complete) return walk;
    // A file that grew is taken to have grown at its end, as a recording
    // being written does; one changed otherwise is walked anew.
    if (!same && (bytes <= walk->bytes || !GrewAtItsEnd(file, *walk)))
        return WalkFileUntil(walk->path, junkBudget, stopAt);
    auto more = std::make_shared<FrameWalk>(*walk);
    more->bytes = bytes;
    more->modified = modified;
    if (!WalkOnFrom(*more, file, junkBudget, stopAt)) return nullptr;
    return more;
}

// What the decoder reads: the ranges of the file a walk gives, one after
// another, as one stream.
struct Mp3File::Stream {
    std::ifstream in;
    std::shared_ptr<const FrameWalk> walk;
    long long pos = 0;       // in the stream
    long long filePos = -1;  // where the file stands, -1 unknown

    static mpg123_ssize_t Read(void* handle, void* buffer, std::size_t bytes) {
        auto& s = *static_cast<Stream*>(handle);
        const FrameWalk& w = *s.walk;
        auto* out = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < bytes) {
            // The range the position is in: the last one starting at or before it.
            const FrameWalk::Range* range = nullptr;
            if (s.pos >= w.tail.at) {
                range = &w.tail;
            } else {
                const auto after = std::upper_bound(w.ranges.begin(), w.ranges.end(), s.pos,
                                                    [](long long pos, const FrameWalk::Range& r) { return pos < r.at; });
                if (after == w.ranges.begin()) break;
                range = &*(after - 1);
            }
            const long long offset = s.pos - range->at;
            const long long left = range->to - range->from - offset;
            if (left <= 0) break;
            const auto n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(bytes - done)));
            // Reading on from where the file stands keeps the stream's buffer.
            if (s.filePos != range->from + offset) {
                s.in.clear();
                s.in.seekg(range->from + offset);
            }
            s.in.read(out + done, static_cast<std::streamsize>(n));
            const auto got = static_cast<std::size_t>(std::max<std::streamsize>(s.in.gcount(), 0));
            done += got;
            s.pos += static_cast<long long>(got);
            s.filePos = got == n ? range->from + offset + static_cast<long long>(got) : -1;
            if (got < n) break;  // the file shrank
        }
        return static_cast<mpg123_ssize_t>(done);
    }

    static off_t Seek(void* handle, off_t offset, int whence) {
        auto& s = *static_cast<Stream*>(handle);
        const long long size = s.walk->StreamBytes();
        long long to = static_cast<long long>(offset);
        if (whence == SEEK_CUR) to += s.pos;
        else if (whence == SEEK_END) to += size;
        else if (whence != SEEK_SET) return -1;
        if (to < 0 || to > size) return -1;
        s.pos = to;
        return static_cast<off_t>(to);
    }
};

namespace {

mpg123_handle* NewHandle() {
    int error = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (!handle) return nullptr;
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_param(handle, MPG123_RESYNC_LIMIT, kResyncLimitBytes, 0.0);
    // A seek decodes this many frames before its target, so that the bit
    // reservoir and the synthesis filter are primed: its 511 bytes reach back
    // 9 frames of the smallest MPEG-1 Layer III frame's main data, and one
    // more overlaps. With libmpg123's default of 4, low-rate files click.
    mpg123_param(handle, MPG123_PREFRAMES, 10, 0.0);
    mpg123_format_none(handle);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    return handle;
}

}  // namespace

Mp3File::Mp3File() = default;

Mp3File::~Mp3File() {
    if (handle_) {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }
}

bool Mp3File::OpenStream() {
    mpg123_close(handle_);
    stream_ = std::make_unique<Stream>();
    stream_->in.open(PathOf(path_), std::ios::binary);
    stream_->walk = walk_;
    if (!stream_->in) return false;
    return mpg123_replace_reader_handle(handle_, &Stream::Read, &Stream::Seek, nullptr) == MPG123_OK &&
           mpg123_open_handle(handle_, stream_.get()) == MPG123_OK;
}

OpenResult Mp3File::Open(const char* path, std::shared_ptr<const FrameWalk> known,
                         std::chrono::nanoseconds junkBudget) {
    if (!path || !*path) return OpenResult::CannotOpen;
    path_ = path;
    // Anything but a regular file (a folder, a named pipe, a device) is
    // refused before it is opened: a pipe would block the open.
    std::error_code ec;
    const std::filesystem::path file = PathOf(path_);
    if (!std::filesystem::is_regular_file(std::filesystem::status(file, ec)) || ec) return OpenResult::CannotOpen;
    std::ifstream probe(file, std::ios::binary);
    if (!probe) return OpenResult::CannotOpen;
    probe.close();

    handle_ = NewHandle();
    if (!handle_) return OpenResult::NotAudio;
    walk_ = known && known->path == path_ ? WalkOn(known, junkBudget) : WalkFile(path_, junkBudget);
    int encoding = 0;
    if (walk_ && walk_->frames > 0) {
        if (OpenStream() && mpg123_getformat(handle_, &encoding_.rate, &channels_, &encoding) == MPG123_OK &&
            walk_->runs.front().rate == encoding_.rate) {
            // The output stays in the first frame's format: later frames of
            // another rate or mode are converted by libmpg123 instead of
            // reopening the output.
            mpg123_format_none(handle_);
            mpg123_format(handle_, encoding_.rate, channels_, MPG123_ENC_SIGNED_16);
            double value = 0;
            mpg123_getstate(handle_, MPG123_ENC_DELAY, &encoding_.delay, &value);
            mpg123_getstate(handle_, MPG123_ENC_PADDING, &encoding_.padding, &value);
            cuts_ = CutsOf(*walk_, encoding_);
            SetIndex();
            return OpenResult::Ok;
        }
    }

    // A walk that looked at every byte and found no frame: libmpg123 would
    // only resync through the same junk, on the GUI thread, to find nothing.
    if (walk_ && walk_->complete && walk_->frames == 0) return OpenResult::NotAudio;

    // Nothing the walk understands: libmpg123 alone reads the file, its own
    // estimate of the length stands, and it seeks alone.
    const auto walk = walk_;
    walk_.reset();
    mpg123_close(handle_);
    mpg123_delete(handle_);
    stream_.reset();
    handle_ = NewHandle();
    if (!handle_) return OpenResult::NotAudio;
    if (mpg123_open(handle_, path) != MPG123_OK) return OpenResult::CannotOpen;
    if (mpg123_getformat(handle_, &encoding_.rate, &channels_, &encoding) != MPG123_OK) return OpenResult::NotAudio;
    mpg123_format_none(handle_);
    mpg123_format(handle_, encoding_.rate, channels_, MPG123_ENC_SIGNED_16);
    return OpenResult::Ok;
}

void Mp3File::SetIndex() {
    // libmpg123's seek index: every kIndexStep-th frame's offset, so that a
    // seek reads at most that many headers forwards.
    std::vector<off_t> index(walk_->offsets.begin(), walk_->offsets.end());
    mpg123_set_index(handle_, index.data(), static_cast<off_t>(FrameWalk::kIndexStep), index.size());
}

long long Mp3File::Adopt(std::shared_ptr<const FrameWalk> walk, long long sample) {
    if (!handle_ || !walk_ || !walk || walk->frames == 0 || walk->runs.front().rate != encoding_.rate) return -1;
    walk_ = std::move(walk);
    if (!OpenStream()) return -1;
    cuts_ = CutsOf(*walk_, encoding_);
    SetIndex();
    return Seek(sample);
}

namespace {

// The output sample at which frame k starts, before the gapless cuts.
double FrameStartIn(const FrameWalk& walk, const std::vector<double>& runStarts, long rate, std::size_t k) {
    const auto& runs = walk.runs;
    const auto after = std::upper_bound(runs.begin(), runs.end(), k,
                                        [](std::size_t frame, const FrameWalk::Run& run) { return frame < run.first; });
    const auto r = static_cast<std::size_t>(after - runs.begin()) - 1;  // runs[0].first is 0
    const auto& run = runs[r];
    return runStarts[r] + static_cast<double>(k - run.first) * run.samplesPerFrame * rate / run.rate;
}

}  // namespace

Cuts CutsOf(const FrameWalk& walk, const Encoding& encoding) {
    Cuts cuts;
    double start = 0;
    for (std::size_t i = 0; i < walk.runs.size(); ++i) {
        cuts.runStarts.push_back(start);
        const auto& run = walk.runs[i];
        const std::size_t endFrame = i + 1 < walk.runs.size() ? walk.runs[i + 1].first : walk.frames;
        start += static_cast<double>(endFrame - run.first) * run.samplesPerFrame * encoding.rate / run.rate;
    }
    const long long total = std::llround(start);

    // The gapless cuts libmpg123 makes when the header frame gives a frame
    // count: its own decoder delay and the LAME header's encoder delay (none
    // without a LAME extension) at the start; at the end, everything from the
    // end sample (the count less the LAME padding; none when that is not past
    // the start) to the end of the counted frames, whole frames too, as far
    // as the file reaches. Padding that reaches back over the start's cut
    // leaves nothing of the counted frames. In a joined file that is the end
    // of the first part, and the rest plays after it.
    if (walk.headerFrames > 0 && !walk.runs.empty()) {
        cuts.skipFront = std::max(encoding.delay, 0L) + kDecoderDelay;
        const int spf = walk.runs.front().samplesPerFrame;
        const long long endSample = walk.headerFrames * spf - std::max(encoding.padding, 0L) + kDecoderDelay;
        const auto counted = static_cast<std::size_t>(
            std::min<long long>(walk.headerFrames, static_cast<long long>(walk.frames)));
        const long long countedEnd = static_cast<long long>(counted) * spf;
        if (endSample > 0 && endSample < countedEnd && cuts.skipFront <= countedEnd &&
            FrameStartIn(walk, cuts.runStarts, encoding.rate, counted) == static_cast<double>(countedEnd)) {
            const long long playedTo = std::max(endSample, cuts.skipFront);
            cuts.dropAt = playedTo - cuts.skipFront;
            cuts.dropped = countedEnd - playedTo;
        }
    }
    cuts.length = std::max(0ll, total - cuts.skipFront - cuts.dropped);
    return cuts;
}

double Mp3File::FrameStart(std::size_t k) const { return FrameStartIn(*walk_, cuts_.runStarts, encoding_.rate, k); }

long long Mp3File::Seek(long long sample) {
    if (!handle_) return -1;
    sample = std::max(0ll, sample);
    if (!walk_) return mpg123_seek(handle_, static_cast<off_t>(sample), SEEK_SET) < 0 ? -1 : 0;
    sample = std::min(sample, cuts_.length);
    // The position in the decoded stream, before the cuts.
    const long long raw = sample + cuts_.skipFront + (cuts_.dropAt >= 0 && sample >= cuts_.dropAt ? cuts_.dropped : 0);
    if (walk_->OneRate() && (cuts_.dropAt < 0 || sample < cuts_.dropAt)) {
        // libmpg123 lands on the very sample.
        return mpg123_seek(handle_, static_cast<off_t>(sample), SEEK_SET) < 0 ? -1 : 0;
    }
    // Where rates change, libmpg123 counts every frame in the first one's
    // samples, and past the end its header gives it lands on a frame's start:
    // go to the frame the sample is in and drop what comes before it there.
    std::size_t lo = 0, hi = walk_->frames;  // FrameStart(lo) <= raw
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (FrameStart(mid) <= static_cast<double>(raw) ? lo : hi) = mid;
    }
    if (FrameStart(lo) < static_cast<double>(cuts_.skipFront + 1)) {
        return mpg123_seek(handle_, static_cast<off_t>(raw - cuts_.skipFront), SEEK_SET) < 0 ? -1 : 0;
    }
    if (mpg123_seek_frame(handle_, static_cast<off_t>(lo), SEEK_SET) < 0) return -1;
    return std::max(0ll, raw - std::llround(FrameStart(lo)));
}

int LengthMsOf(const FrameWalk& walk, const Encoding& encoding) {
    if (encoding.rate <= 0) return -1;
    return static_cast<int>(std::min<long long>(LengthSamplesOf(walk, encoding) * 1000 / encoding.rate, INT_MAX));
}

int Mp3File::LengthMs() const {
    if (!handle_ || encoding_.rate <= 0) return -1;
    if (walk_) return static_cast<int>(std::min<long long>(cuts_.length * 1000 / encoding_.rate, INT_MAX));
    const off_t samples = mpg123_length(handle_);
    if (samples < 0) return -1;
    return static_cast<int>(std::min<long long>(static_cast<long long>(samples) * 1000 / encoding_.rate, INT_MAX));
}

std::string Mp3File::Title() const {
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    if (handle_ && mpg123_id3(handle_, &v1, &v2) == MPG123_OK) {
        if (v2 && v2->title && v2->title->fill > 1) {
            std::string title = TrimRight(std::string(v2->title->p, v2->title->fill - 1));
            if (!title.empty()) return title;
        }
        if (v1) {
            std::string title = TrimRight(Latin1ToUtf8(v1->title, sizeof v1->title));
            if (!title.empty()) return title;
        }
    }
    return FileTitle(path_);
}

int Mp3File::BitrateKbps() const {
    mpg123_frameinfo info{};
    if (!handle_ || mpg123_info(handle_, &info) != MPG123_OK) return 0;
    if (info.vbr == MPG123_CBR) return info.bitrate;
    if (info.vbr == MPG123_ABR && info.abr_rate > 0) return info.abr_rate;
    return walk_ && walk_->averageKbps > 0 ? walk_->averageKbps : info.bitrate;
}

std::string FileTitle(const std::string& path) {
#if defined(_WIN32)
    const auto slash = path.find_last_of("\\/:");
#else
    const auto slash = path.find_last_of('/');
#endif
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

}  // namespace in_mp3
