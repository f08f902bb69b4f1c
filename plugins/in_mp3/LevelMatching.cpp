#include "LevelMatching.h"

#include <mutex>

namespace in_mp3 {

namespace {

std::mutex settingsMutex;
GainSettings settings;

}  // namespace

GainSettings SlotGainSettings() {
    std::lock_guard lock(settingsMutex);
    return settings;
}

void SetSlotGainSettings(const GainSettings& s) {
    std::lock_guard lock(settingsMutex);
    settings = s;
}

void LevelMatching::Start(const GainTags& tags, long rate) {
    tags_ = tags;
    stage_.Start(GainFactor(SlotGainSettings(), tags_), rate);
}

void LevelMatching::Apply(short* pcm, std::size_t frames, int channels) {
    stage_.Glide(GainFactor(SlotGainSettings(), tags_));
    stage_.Apply(pcm, frames, channels);
}

}  // namespace in_mp3
