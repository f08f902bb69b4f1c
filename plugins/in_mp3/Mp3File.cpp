#include "Mp3File.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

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

bool ParseHeader(const unsigned char* p, Header& h) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layerBits = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    // Free format (bit rate 0) carries no frame size in its header: left to
    // libmpg123 alone.
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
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
    return h.bytes > 4;
}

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

// The fuzzing harness builds this file with small blocks, so that its small
// inputs cross block ends as a long song does.
#ifndef IN_MP3_READ_BLOCK
#define IN_MP3_READ_BLOCK (1 << 20)
#endif

// Reads a file forwards in large blocks. A look ahead past the block reads
// from the walk's place (Keep) on, so that the walk does not read the same
// bytes again when it steps back to its place.
class BlockReader {
public:
    BlockReader(const std::filesystem::path& path, long long size)
        : in_(path, std::ios::binary), size_(size), block_(IN_MP3_READ_BLOCK) {}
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

private:
    std::ifstream in_;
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

std::shared_ptr<const FrameWalk> WalkFile(const std::string& path) {
    const std::filesystem::path file = PathOf(path);
    std::error_code ec;
    auto walk = std::make_shared<FrameWalk>();
    walk->path = path;
    walk->bytes = static_cast<long long>(std::filesystem::file_size(file, ec));
    if (ec) return nullptr;
    walk->modified = std::filesystem::last_write_time(file, ec);
    if (ec) return nullptr;
    BlockReader reader(file, walk->bytes);
    if (!reader.Good()) return nullptr;

    // The tags at the end: ID3v1, and an APE tag before it or in its place.
    long long end = walk->bytes;
    if (const unsigned char* p = reader.At(end - 128, 128); p && std::memcmp(p, "TAG", 3) == 0) end -= 128;
    if (const unsigned char* p = reader.At(end - 32, 32); p && std::memcmp(p, "APETAGEX", 8) == 0) {
        const long long tag = static_cast<long long>(Little32(p + 12)) + ((p[23] & 0x80) ? 32 : 0);
        if (tag >= 32 && tag <= end) end -= tag;
    }

    double seconds = 0, kbpsSeconds = 0;
    long long pos = 0;
    bool synced = false, first = true;
    Header h, next;
    while (pos + 4 <= end) {
        reader.Keep(pos);
        const std::size_t look = static_cast<std::size_t>(std::min<long long>(10, end - pos));
        const unsigned char* p = reader.At(pos, look);
        if (!p) break;
        if (look == 10) {
            if (const long long tag = Id3v2Size(p)) {
                pos += tag;
                synced = false;
                continue;
            }
        }
        if (ParseHeader(p, h) && pos + h.bytes <= end) {
            // Out of sync, a header counts only when another of the same
            // stream follows it, or the audio ends with it.
            bool take = synced || pos + h.bytes + 4 > end;
            if (!take) {
                const unsigned char* q = reader.At(pos + h.bytes, 4);
                take = q && ParseHeader(q, next) && next.layer == h.layer && next.rate == h.rate;
            }
            if (take) {
                if (first && h.layer == 3) {
                    first = false;
                    // A Xing/Info frame: libmpg123 reads it and does not play it.
                    const unsigned char* f = reader.At(pos, static_cast<std::size_t>(h.bytes));
                    const int at = 4 + h.sideInfo;
                    if (f && h.bytes >= at + 16 &&
                        (std::memcmp(f + at, "Xing", 4) == 0 || std::memcmp(f + at, "Info", 4) == 0)) {
                        walk->headerFrame = true;
                        const unsigned long flags = Big32(f + at + 4);
                        int field = at + 8;
                        if (flags & 1) walk->headerFrames = Big32(f + field), field += 4;
                        if (flags & 2) walk->headerBytes = Big32(f + field);
                        pos += h.bytes;
                        synced = true;
                        continue;
                    }
                }
                first = false;
                if (walk->frames % FrameWalk::kIndexStep == 0) walk->offsets.push_back(pos);
                if (walk->runs.empty() || walk->runs.back().rate != h.rate ||
                    walk->runs.back().samplesPerFrame != h.samples)
                    walk->runs.push_back({walk->frames, h.rate, h.samples});
                ++walk->frames;
                const double duration = static_cast<double>(h.samples) / h.rate;
                seconds += duration;
                kbpsSeconds += h.kbps * duration;
                pos += h.bytes;
                synced = true;
                continue;
            }
        } else if (synced && end - pos >= 128 && (p = reader.At(pos, 3)) && std::memcmp(p, "TAG", 3) == 0) {
            pos += 128;  // the ID3v1 tag of a part joined to the next
            continue;
        }
        synced = false;
        ++pos;
    }
    if (seconds > 0) walk->averageKbps = static_cast<int>(std::lround(kbpsSeconds / seconds));
    return walk;
}

Mp3File::~Mp3File() {
    if (handle_) {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }
}

OpenResult Mp3File::Open(const char* path, std::shared_ptr<const FrameWalk> known) {
    if (!path || !*path) return OpenResult::CannotOpen;
    path_ = path;
    std::error_code ec;
    const std::filesystem::path file = PathOf(path_);
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return OpenResult::CannotOpen;
    const auto modified = std::filesystem::last_write_time(file, ec);
    if (ec) return OpenResult::CannotOpen;

    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_) return OpenResult::NotAudio;
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_param(handle_, MPG123_RESYNC_LIMIT, kResyncLimitBytes, 0.0);
    // A seek decodes this many frames before its target, so that the bit
    // reservoir and the synthesis filter are primed: its 511 bytes reach back
    // 9 frames of the smallest MPEG-1 Layer III frame's main data, and one
    // more overlaps. With libmpg123's default of 4, low-rate files click.
    mpg123_param(handle_, MPG123_PREFRAMES, 10, 0.0);
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

    if (mpg123_open(handle_, path) != MPG123_OK) return OpenResult::CannotOpen;
    int encoding = 0;
    if (mpg123_getformat(handle_, &rate_, &channels_, &encoding) != MPG123_OK)
        return OpenResult::NotAudio;
    // The output stays in the first frame's format: later frames of another
    // rate or mode are converted by libmpg123 instead of reopening the output.
    mpg123_format_none(handle_);
    mpg123_format(handle_, rate_, channels_, MPG123_ENC_SIGNED_16);

    if (known && known->path == path_ && known->bytes == static_cast<long long>(size) &&
        known->modified == modified)
        walk_ = std::move(known);
    else
        walk_ = WalkFile(path_);
    if (!walk_ || walk_->frames == 0 || walk_->runs.front().rate != rate_) {
        // Nothing the walk understands (free format, say): libmpg123's own
        // estimate stands, and libmpg123 seeks alone.
        walk_.reset();
        return OpenResult::Ok;
    }

    // libmpg123's seek index: every kIndexStep-th frame's offset, so that a
    // seek reads at most that many headers forwards.
    std::vector<off_t> index(walk_->offsets.begin(), walk_->offsets.end());
    mpg123_set_index(handle_, index.data(), static_cast<off_t>(FrameWalk::kIndexStep), index.size());

    runStarts_.clear();
    double start = 0;
    for (std::size_t i = 0; i < walk_->runs.size(); ++i) {
        runStarts_.push_back(start);
        const auto& run = walk_->runs[i];
        const std::size_t endFrame = i + 1 < walk_->runs.size() ? walk_->runs[i + 1].first : walk_->frames;
        start += static_cast<double>(endFrame - run.first) * run.samplesPerFrame * rate_ / run.rate;
    }
    const long long total = std::llround(start);

    // The gapless cuts libmpg123 makes when the header frame gives a frame
    // count: its own decoder delay and the LAME header's encoder delay (none
    // without a LAME extension) at the start; at the end, everything from the
    // end sample (the count less the LAME padding) to the end of the counted
    // frames, whole frames too, as far as the file reaches. In a joined file
    // that is the end of the first part, and the rest plays after it.
    double value = 0;
    long delay = -1, padding = -1;
    mpg123_getstate(handle_, MPG123_ENC_DELAY, &delay, &value);
    mpg123_getstate(handle_, MPG123_ENC_PADDING, &padding, &value);
    skipFront_ = 0;
    dropAt_ = -1;
    dropped_ = 0;
    if (walk_->headerFrames > 0) {
        skipFront_ = std::max(delay, 0L) + kDecoderDelay;
        const int spf = walk_->runs.front().samplesPerFrame;
        const long long endSample = walk_->headerFrames * spf - std::max(padding, 0L) + kDecoderDelay;
        const auto counted = static_cast<std::size_t>(
            std::min<long long>(walk_->headerFrames, static_cast<long long>(walk_->frames)));
        const long long countedEnd = static_cast<long long>(counted) * spf;
        if (endSample >= skipFront_ && endSample < countedEnd &&
            FrameStart(counted) == static_cast<double>(countedEnd)) {
            dropAt_ = endSample - skipFront_;
            dropped_ = countedEnd - endSample;
        }
    }
    lengthSamples_ = std::max(0ll, total - skipFront_ - dropped_);
    return OpenResult::Ok;
}

double Mp3File::FrameStart(std::size_t k) const {
    const auto& runs = walk_->runs;
    const auto after = std::upper_bound(runs.begin(), runs.end(), k,
                                        [](std::size_t frame, const FrameWalk::Run& run) { return frame < run.first; });
    const auto r = static_cast<std::size_t>(after - runs.begin()) - 1;  // runs[0].first is 0
    const auto& run = runs[r];
    return runStarts_[r] + static_cast<double>(k - run.first) * run.samplesPerFrame * rate_ / run.rate;
}

long long Mp3File::Seek(long long sample) {
    if (!handle_) return -1;
    sample = std::max(0ll, sample);
    if (!walk_) return mpg123_seek(handle_, static_cast<off_t>(sample), SEEK_SET) < 0 ? -1 : 0;
    sample = std::min(sample, lengthSamples_);
    // The position in the decoded stream, before the cuts.
    const long long raw = sample + skipFront_ + (dropAt_ >= 0 && sample >= dropAt_ ? dropped_ : 0);
    if (walk_->OneRate() && (dropAt_ < 0 || sample < dropAt_)) {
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
    if (FrameStart(lo) < static_cast<double>(skipFront_ + 1)) {
        return mpg123_seek(handle_, static_cast<off_t>(raw - skipFront_), SEEK_SET) < 0 ? -1 : 0;
    }
    if (mpg123_seek_frame(handle_, static_cast<off_t>(lo), SEEK_SET) < 0) return -1;
    return std::max(0ll, raw - std::llround(FrameStart(lo)));
}

int Mp3File::LengthMs() const {
    if (!handle_ || rate_ <= 0) return -1;
    if (walk_) return static_cast<int>(std::min<long long>(lengthSamples_ * 1000 / rate_, INT_MAX));
    const off_t samples = mpg123_length(handle_);
    if (samples < 0) return -1;
    return static_cast<int>(std::min<long long>(static_cast<long long>(samples) * 1000 / rate_, INT_MAX));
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
