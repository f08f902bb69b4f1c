// The gapless arithmetic: the output samples a walk's frames play once
// libmpg123 has made its gapless cuts, and where a frame starts among them.
// Pure arithmetic over a walk and a few numbers fixed when the song is
// opened: any thread may use it on a walk it holds.
#pragma once

#include <cstddef>
#include <vector>

#include "FrameWalk.h"

namespace in_mp3 {

// libmpg123 decodes layer III with this many samples of delay; its gapless
// cuts count them in.
constexpr long kDecoderDelay = 529;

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

// The output sample at which frame k starts, before the gapless cuts
// (runStarts: a Cuts' of the same walk and rate).
double FrameStart(const FrameWalk& walk, const std::vector<double>& runStarts, long rate, std::size_t k);

}  // namespace in_mp3
