// An MPEG audio file opened with libmpg123 the way in_mp3 plays it: gapless,
// 16-bit output in the stream's own rate and channels, corrupt stretches
// skipped by resync, and the whole file scanned for its exact length when that
// is cheap.
#pragma once

#include <mpg123.h>

#include <string>

namespace in_mp3 {

enum class OpenResult {
    Ok,
    CannotOpen,  // missing or unreadable
    NotAudio,    // no MPEG audio stream in it
};

class Mp3File {
public:
    Mp3File() = default;
    ~Mp3File();
    Mp3File(const Mp3File&) = delete;
    Mp3File& operator=(const Mp3File&) = delete;

    // path: 8-bit, UTF-8.
    OpenResult Open(const char* path);

    mpg123_handle* Handle() const { return handle_; }
    long Rate() const { return rate_; }
    int Channels() const { return channels_; }
    // -1 when the stream does not tell.
    int LengthMs() const;
    // The title from the ID3v2 or ID3v1 tag, else the file's name without
    // folder and extension. UTF-8.
    std::string Title() const;
    // The nominal rate for CBR and ABR, the average of the audio frames for VBR.
    int BitrateKbps() const;

private:
    void WalkFrames();

    mpg123_handle* handle_ = nullptr;
    std::string path_;
    long long fileBytes_ = 0;
    long rate_ = 0;
    int channels_ = 0;
    long long rateCorrection_ = 0;  // output samples beyond libmpg123's count
    int averageKbps_ = 0;           // of the audio frames, 0 when not walked
};

// The name part of a path, without its extension.
std::string FileTitle(const std::string& path);

}  // namespace in_mp3
