// The slot's level matching: its ReplayGain settings, which the settings
// dialog sets on the GUI thread, and the song's gain, which the decode thread
// applies to each block it decodes (ReplayGain.h's arithmetic).
#pragma once

#include <cstddef>

#include "ReplayGain.h"
#include "WinampModules.h"

namespace in_mp3 {

// The slot's settings: this copy's, as long as the program runs. Copies are
// taken and stored under a lock held for nothing else.
GainSettings SlotGainSettings();
void SetSlotGainSettings(const GainSettings& settings);

// The output's level under its volume, 0..10000 (out_ds's own extension,
// orvaloSetTrim): where the output has it, the part of the gain below 1 is
// the output's, and a change of the settings is heard at once rather than
// after what the output holds; the decoder applies the rest.
using TrimProc = SetTrimProc;

// The decode thread's: set up by Play before the thread starts, then the
// thread's alone.
class LevelMatching {
public:
    // A new song, at the gain its tags and the settings give from its first
    // sample; on the GUI thread before the output opens (trim: the output's,
    // or null). Until Stopped, a change of the settings reaches the trim.
    void Start(const GainTags& tags, long rate, TrimProc trim);
    void Stopped();
    // Scales a decoded block; a change of the settings since the last block
    // glides to the new gain.
    void Apply(short* pcm, std::size_t frames, int channels);

private:
    GainTags tags_;
    GainStage stage_;
    bool trims_ = false;
};

}  // namespace in_mp3
