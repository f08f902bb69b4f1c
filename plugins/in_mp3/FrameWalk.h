// The walk over a file's frame headers: one pass that reads each header once
// and decodes nothing, and gives the song's frames, where they lie, and what
// the decoder is given of the file. A walk can stop short (at a time limit,
// or when the song is stopped) and go on later, also over what a growing
// file has gained.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace in_mp3 {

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
// WalkFile is, and stopped short, incomplete, once `cancel` (if any) is set.
std::shared_ptr<const FrameWalk> WalkOn(const std::shared_ptr<const FrameWalk>& walk,
                                        std::chrono::nanoseconds junkBudget = kNoBudget,
                                        std::chrono::nanoseconds budget = kNoBudget,
                                        const std::atomic<bool>* cancel = nullptr);

}  // namespace in_mp3
