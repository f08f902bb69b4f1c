// An MPEG audio file opened with libmpg123 the way in_mp3 plays it: gapless,
// 16-bit output in the first frame's rate and channels, corrupt stretches
// skipped by resync. Its length and seek index come from one walk over the
// frame headers, which reads each header once and decodes nothing; a walk is
// kept and handed to the next Open of the same unchanged file.
#pragma once

#include <mpg123.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// 32-bit Windows: offsets past 2 GiB and sample positions past 2^31 need
// libmpg123's large-file API, its functions of 64-bit off_t (the build sets
// _FILE_OFFSET_BITS to 64, and mpg123.h names them).
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(off_t) == 8, "in_mp3 needs a 64-bit off_t");
#if defined(MPG123_NO_LARGENAME)
#error "this libmpg123 has no large-file API"
#endif
#endif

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

    // What the decoder is given of the file, in file order: an ID3v2 tag at
    // its start, the frames the walk counts, and an ID3v1 tag at its end
    // (tail). Junk between frames is left out, so that the decoder plays what
    // the walk counts, whatever the gap. `at` is where a range starts in the
    // decoder's stream.
    struct Range {
        long long from, to, at;
    };
    std::vector<Range> ranges;
    Range tail{0, 0, 0};
    long long StreamBytes() const;

    // The frames libmpg123 decodes: every frame but a Xing/Info header frame
    // at the start. offsets holds the stream offset of every kIndexStep-th one.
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

    // Where a walk of more of the file goes on: the first byte not yet
    // decided (a frame cut short by the end may be whole once the file has
    // grown), whether a frame ends there, and what the walk has summed.
    // complete: the walk reached the end; else it stopped at its time limit.
    long long resume = 0;
    bool resumeSynced = false;
    bool seenFirst = false;
    bool complete = true;
    int freeBytes = 0;  // a free-format stream's frame size without padding
    double seconds = 0, kbpsSeconds = 0;
    // The file's first and last bytes as walked: a file that grew only at its
    // end still has them.
    std::string firstBytes, lastBytes;
};

// How long a walk on the GUI thread may spend on bytes that are not audio
// before it stops and leaves the rest for later.
constexpr std::chrono::nanoseconds kJunkBudget = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kNoBudget = std::chrono::nanoseconds::max();

// Walks the frame headers of a file: ID3v2 tags skipped wherever they stand,
// ID3v1 and APE tags at the end left out, garbage between frames stepped over
// by resync (a new frame counts only when another follows it), free-format
// frames measured by the distance between the first two, and a last frame
// that the file cuts short left out. Null when the file cannot be read. It
// stops, incomplete, once it has spent `junkBudget` on bytes that are not
// audio, or `budget` in all, frames included.
std::shared_ptr<const FrameWalk> WalkFile(const std::string& path, std::chrono::nanoseconds junkBudget = kNoBudget,
                                          std::chrono::nanoseconds budget = kNoBudget);

// The walk of the file as it is now: `walk` itself when the file has not
// changed and the walk is complete; the walk gone on over what was appended
// to a file that grew, or from where an incomplete walk stopped; a new walk
// of a file changed otherwise. Null when the file cannot be read. Limited as
// WalkFile is.
std::shared_ptr<const FrameWalk> WalkOn(const std::shared_ptr<const FrameWalk>& walk,
                                        std::chrono::nanoseconds junkBudget = kNoBudget,
                                        std::chrono::nanoseconds budget = kNoBudget);

// What turns a walk into the output samples a song plays, fixed when the song
// is opened: the output's rate, and the LAME header's encoder delay and
// padding (-1 where it gives none).
struct Encoding {
    long rate = 0;
    long delay = -1, padding = -1;
};

// The gapless cuts and the length a walk gives.
struct Cuts {
    std::vector<double> runStarts;  // FrameStart of each run's first frame
    long long skipFront = 0;        // samples cut at the start
    long long dropAt = -1;          // where the header's padding is cut
    long long dropped = 0;          // and how much
    long long length = -1;
};
Cuts CutsOf(const FrameWalk& walk, const Encoding& encoding);
// The output samples and milliseconds the song plays by `walk` (ms: -1 without a rate).
inline long long LengthSamplesOf(const FrameWalk& walk, const Encoding& encoding) {
    return CutsOf(walk, encoding).length;
}
int LengthMsOf(const FrameWalk& walk, const Encoding& encoding);

class Mp3File {
public:
    Mp3File();
    ~Mp3File();
    Mp3File(const Mp3File&) = delete;
    Mp3File& operator=(const Mp3File&) = delete;

    // path: 8-bit, UTF-8. known: a walk made earlier, used when it is of this
    // very file unchanged (and gone on with, when it stopped short).
    OpenResult Open(const char* path, std::shared_ptr<const FrameWalk> known = nullptr,
                    std::chrono::nanoseconds junkBudget = kJunkBudget);

    mpg123_handle* Handle() const { return handle_; }
    long Rate() const { return encoding_.rate; }
    int Channels() const { return channels_; }
    // -1 when the stream does not tell.
    int LengthMs() const;
    // The output samples the whole song plays, in the output's rate.
    long long LengthSamples() const { return cuts_.length; }
    // What the song would play measured by another walk of the same file (one
    // that went on further), without touching the decoder.
    long long LengthSamplesOf(const FrameWalk& walk) const { return in_mp3::LengthSamplesOf(walk, encoding_); }
    int LengthMsOf(const FrameWalk& walk) const { return in_mp3::LengthMsOf(walk, encoding_); }
    // Fixed once open: a copy answers length questions on another thread.
    const Encoding& GetEncoding() const { return encoding_; }
    // The title from the ID3v2 or ID3v1 tag, else the file's name without
    // folder and extension. UTF-8.
    std::string Title() const;
    // The nominal rate for CBR and ABR, the average of the audio frames for VBR.
    int BitrateKbps() const;
    const std::shared_ptr<const FrameWalk>& Walk() const { return walk_; }

    // Plays on with a walk that went further than the one playing, from
    // output sample `sample`: the decoder reopened over it. Returns what
    // Seek returns.
    long long Adopt(std::shared_ptr<const FrameWalk> walk, long long sample);

    // Puts the decoder at output sample `sample` (clamped to the song). Returns
    // how many decoded samples the caller must still drop to get there (0 in
    // a file of one rate, where libmpg123 lands on the sample), or -1 when the
    // decoder could not seek.
    long long Seek(long long sample);

private:
    bool OpenStream();
    void SetIndex();
    // The output sample at which frame k starts, before the gapless cuts.
    double FrameStart(std::size_t k) const;

    struct Stream;
    mpg123_handle* handle_ = nullptr;
    std::unique_ptr<Stream> stream_;
    std::string path_;
    Encoding encoding_;  // its rate is the output's
    int channels_ = 0;
    std::shared_ptr<const FrameWalk> walk_;
    Cuts cuts_;
};

// The name part of a path, without its extension.
std::string FileTitle(const std::string& path);

}  // namespace in_mp3
