// An MPEG audio file opened with libmpg123 the way in_mp3 plays it: gapless,
// 16-bit output in the first frame's rate and channels, corrupt stretches
// skipped by resync. Its length and seek index come from one walk over the
// frame headers, which reads each header once and decodes nothing; a walk is
// kept and handed to the next Open of the same unchanged file.
#pragma once

#include <mpg123.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace in_mp3 {

enum class OpenResult {
    Ok,
    CannotOpen,  // missing or unreadable
    NotAudio,    // no MPEG audio stream in it
};

// What the walk over a file's frame headers found.
struct FrameWalk {
    // The file as it was walked: another file, or this one changed, is walked again.
    std::string path;
    long long bytes = 0;
    std::filesystem::file_time_type modified{};

    // The frames libmpg123 decodes: every frame but a Xing/Info header frame
    // at the start. offsets holds the byte offset of every kIndexStep-th one.
    static constexpr std::size_t kIndexStep = 8;
    std::vector<long long> offsets;
    std::size_t frames = 0;
    // Runs of frames of one rate and one frame size, in file order.
    struct Run {
        std::size_t first;  // its first frame
        long rate;
        int samplesPerFrame;
    };
    std::vector<Run> runs;

    // The header frame, when the first frame is one: the frame and byte count
    // it gives (-1 where it gives none). A joined file's first header tells
    // only of its first part.
    bool headerFrame = false;
    long long headerFrames = -1, headerBytes = -1;

    int averageKbps = 0;  // of the audio frames, weighed by their duration
    // Every frame in one rate: libmpg123's sample positions are then the output's.
    bool OneRate() const;
};

// Walks the frame headers of a file: ID3v2 tags skipped wherever they stand,
// ID3v1 and APE tags at the end left out, garbage between frames stepped over
// by resync (a new frame counts only when another follows it), and a last
// frame that the file cuts short left out. Null when the file cannot be read.
std::shared_ptr<const FrameWalk> WalkFile(const std::string& path);

class Mp3File {
public:
    Mp3File() = default;
    ~Mp3File();
    Mp3File(const Mp3File&) = delete;
    Mp3File& operator=(const Mp3File&) = delete;

    // path: 8-bit, UTF-8. known: a walk made earlier, used when it is of this
    // very file unchanged.
    OpenResult Open(const char* path, std::shared_ptr<const FrameWalk> known = nullptr);

    mpg123_handle* Handle() const { return handle_; }
    long Rate() const { return rate_; }
    int Channels() const { return channels_; }
    // -1 when the stream does not tell.
    int LengthMs() const;
    // The output samples the whole song plays, in the output's rate.
    long long LengthSamples() const { return lengthSamples_; }
    // The title from the ID3v2 or ID3v1 tag, else the file's name without
    // folder and extension. UTF-8.
    std::string Title() const;
    // The nominal rate for CBR and ABR, the average of the audio frames for VBR.
    int BitrateKbps() const;
    const std::shared_ptr<const FrameWalk>& Walk() const { return walk_; }

    // Puts the decoder at output sample `sample` (clamped to the song). Returns
    // how many decoded samples the caller must still drop to get there (0 in
    // a file of one rate, where libmpg123 lands on the sample), or -1 when the
    // decoder could not seek.
    long long Seek(long long sample);

private:
    // The output sample at which frame k starts, before the gapless cuts.
    double FrameStart(std::size_t k) const;

    mpg123_handle* handle_ = nullptr;
    std::string path_;
    long rate_ = 0;
    int channels_ = 0;
    std::shared_ptr<const FrameWalk> walk_;
    std::vector<double> runStarts_;  // FrameStart of each run's first frame
    long long skipFront_ = 0;        // gapless: samples cut at the start
    long long dropAt_ = -1;          // gapless: where the header's padding is cut
    long long dropped_ = 0;          // and how much
    long long lengthSamples_ = -1;
};

// The name part of a path, without its extension.
std::string FileTitle(const std::string& path);

}  // namespace in_mp3
