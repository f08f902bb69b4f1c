/*
 * Holds the slot's gain settings and the playing song's trim and tags under one mutex. Start sets
 * the song's gain and registers its trim. SetSlotGainSettings sends a new factor straight to that
 * trim. Apply glides the decoder's stage to the new gain each block, and Stopped unregisters the
 * trim.
 */
#include "LevelMatching.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace in_mp3 {

namespace {

std::mutex settingsMutex;
GainSettings settings;
// The song playing whose output trims: what a change of the settings sets
// its trim from.
TrimProc playingTrim = nullptr;
GainTags playingTags;

// Gains above 1 clamp to full level: 0.5 gives 5000, 1.3 gives 10000.
int TenThousandths(double factor) { return static_cast<int>(std::lround(std::min(factor, 1.0) * 10000)); }

}  // namespace

GainSettings SlotGainSettings() {
    std::lock_guard lock(settingsMutex);
    return settings;
}

void SetSlotGainSettings(const GainSettings& s) {
    TrimProc trim;
    GainTags tags;
    {
        std::lock_guard lock(settingsMutex);
        settings = s;
        trim = playingTrim;
        tags = playingTags;
    }
    // The trim is called after the lock is released, using copies taken under it.
    if (trim) trim(TenThousandths(GainFactor(s, tags)));
}

void LevelMatching::Start(const GainTags& tags, long rate, TrimProc trim) {
    tags_ = tags;
    trims_ = trim != nullptr;
    const double factor = GainFactor(SlotGainSettings(), tags_);
    if (trim) trim(TenThousandths(factor));
    // With a trim, the output takes the part of the gain below 1, so the stage only boosts.
    stage_.Start(trims_ ? std::max(factor, 1.0) : factor, rate);
    std::lock_guard lock(settingsMutex);
    playingTrim = trim;
    playingTags = tags;
}

void LevelMatching::Stopped() {
    std::lock_guard lock(settingsMutex);
    playingTrim = nullptr;
}

void LevelMatching::Apply(short* pcm, std::size_t frames, int channels) {
    const double factor = GainFactor(SlotGainSettings(), tags_);
    stage_.Glide(trims_ ? std::max(factor, 1.0) : factor);
    stage_.Apply(pcm, frames, channels);
}

}  // namespace in_mp3
