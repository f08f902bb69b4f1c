#include "Gapless.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace in_mp3 {

// The output sample at which frame k starts, before the gapless cuts.
double FrameStart(const FrameWalk& walk, const std::vector<double>& runStarts, long rate, std::size_t k) {
    const auto& runs = walk.runs;
    const auto after = std::upper_bound(runs.begin(), runs.end(), k,
                                        [](std::size_t frame, const FrameWalk::Run& run) { return frame < run.first; });
    const auto r = static_cast<std::size_t>(after - runs.begin()) - 1;  // runs[0].first is 0
    const auto& run = runs[r];
    return runStarts[r] + static_cast<double>(k - run.first) * run.samplesPerFrame * rate / run.rate;
}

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
            FrameStart(walk, cuts.runStarts, encoding.rate, counted) == static_cast<double>(countedEnd)) {
            const long long playedTo = std::max(endSample, cuts.skipFront);
            cuts.dropAt = playedTo - cuts.skipFront;
            cuts.dropped = countedEnd - playedTo;
        }
    }
    cuts.length = std::max(0ll, total - cuts.skipFront - cuts.dropped);
    return cuts;
}

int LengthMsOf(const FrameWalk& walk, const Encoding& encoding) {
    if (encoding.rate <= 0) return -1;
    return static_cast<int>(std::min<long long>(LengthSamplesOf(walk, encoding) * 1000 / encoding.rate, INT_MAX));
}

}  // namespace in_mp3
