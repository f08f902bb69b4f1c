#include "Mp3File.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "BlockReader.h"
#include "Headers.h"

namespace in_mp3 {

namespace {

// Enough to step over a damaged stretch of a real song, small enough that a
// file with no MPEG audio in it is refused at once.
constexpr long kResyncLimitBytes = 256 * 1024;

}  // namespace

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

double Mp3File::FrameStart(std::size_t k) const { return in_mp3::FrameStart(*walk_, cuts_.runStarts, encoding_.rate, k); }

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

GainTags Mp3File::ReplayGainTags() const {
    GainTags tags;
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    if (handle_ && mpg123_id3(handle_, &v1, &v2) == MPG123_OK && v2) {
        const auto text = [](const mpg123_string& s) {
            return s.p && s.fill > 0 ? std::string_view(s.p, s.fill - 1) : std::string_view();
        };
        for (std::size_t i = 0; i < v2->extras; ++i)
            TakeGainField(tags, text(v2->extra[i].description), text(v2->extra[i].text));
    }
    GainTags ape;
    ReadApeGainTags(path_, ape);
    for (auto field : {&GainTags::trackDb, &GainTags::trackPeak, &GainTags::albumDb, &GainTags::albumPeak})
        if (!(tags.*field)) tags.*field = ape.*field;
    return tags;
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
