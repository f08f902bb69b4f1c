#include "Mp3File.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace in_mp3 {

namespace {

// Enough to step over a damaged stretch of a real song, small enough that a
// file with no MPEG audio in it is refused at once.
constexpr long kResyncLimitBytes = 256 * 1024;

// A scan reads the whole file (about 12 ms for five minutes of audio); past
// this size the headers' length is the better bargain.
constexpr long long kScanLimitBytes = 64ll * 1024 * 1024;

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

}  // namespace

Mp3File::~Mp3File() {
    if (handle_) {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }
}

OpenResult Mp3File::Open(const char* path) {
    if (!path || !*path) return OpenResult::CannotOpen;
    path_ = path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathOf(path_), ec);
    if (ec) return OpenResult::CannotOpen;
    fileBytes_ = static_cast<long long>(size);

    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_) return OpenResult::NotAudio;
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_param(handle_, MPG123_RESYNC_LIMIT, kResyncLimitBytes, 0.0);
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

    if (fileBytes_ <= kScanLimitBytes) {
        mpg123_scan(handle_);
        WalkFrames();
    }
    return OpenResult::Ok;
}

// libmpg123 counts a file's length in frames of the first frame's size and
// rate. Frames of another rate play converted to the first one's: each such
// frame plays out/in of its samples. The walk also weighs each frame's bit
// rate by its duration, so that tags (a picture can outweigh the audio) and
// the header frame stay out of the average.
void Mp3File::WalkFrames() {
    double otherRateSamples = 0, bitSeconds = 0, seconds = 0;
    for (;;) {
        const int result = mpg123_framebyframe_next(handle_);
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) break;
        mpg123_frameinfo info{};
        if (mpg123_info(handle_, &info) != MPG123_OK || info.rate <= 0) continue;
        const int samples = mpg123_spf(handle_);
        if (samples <= 0) continue;
        const double duration = static_cast<double>(samples) / info.rate;
        seconds += duration;
        bitSeconds += info.bitrate * duration;
        if (info.rate != rate_) otherRateSamples += samples * (static_cast<double>(rate_) / info.rate - 1);
    }
    rateCorrection_ = static_cast<long long>(std::llround(otherRateSamples));
    if (seconds > 0) averageKbps_ = static_cast<int>(std::lround(bitSeconds / seconds));
    mpg123_seek(handle_, 0, SEEK_SET);
}

int Mp3File::LengthMs() const {
    if (!handle_ || rate_ <= 0) return -1;
    const off_t samples = mpg123_length(handle_);
    if (samples < 0) return -1;
    const long long played = std::max(0ll, static_cast<long long>(samples) + rateCorrection_);
    return static_cast<int>(played * 1000 / rate_);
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
    return averageKbps_ > 0 ? averageKbps_ : info.bitrate;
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
