// The song between the host and whichever backend plays it: the queue, the
// flush mailbox, the gain and pause targets, the frames taken and the record
// of when each block taken is heard. The host's side (Output) writes the
// queue and the targets; the backend playing the song is its one consumer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "HeardTime.h"
#include "Pcm.h"
#include "RingBuffer.h"

namespace out_ds {

constexpr double kRampSeconds = 0.01;  // volume and pan glide this long: no clicks
// Audio the consumer took is kept in the queue this long after, so that a
// pause or a lost device can play it again from the first frame not yet heard.
constexpr int kKeptMs = 1000;
constexpr std::size_t kStagingFrames = 1024;

struct Feed {
    // Set by Open, before any consumer starts.
    Format format_;
    std::unique_ptr<RingBuffer> ring_;

    // Written by the host, read by the consumer.
    std::atomic<bool> paused_{false};
    std::atomic<float> targetGain_[kMaxChannels]{1, 1, 1, 1, 1, 1, 1, 1};
    std::atomic<std::uint32_t> flushSeq_{0};
    std::atomic<std::uint64_t> flushPosition_{0};
    std::atomic<std::int64_t> flushMs_{0};

    // Written by the consumer, read by the host.
    std::atomic<std::uint32_t> appliedSeq_{0};
    std::atomic<std::uint64_t> played_{0};  // frames taken since Open or Flush
    std::atomic<std::int64_t> baseMs_{0};
    std::atomic<Clock::rep> audibleUntil_{0};  // when the last audio taken is heard
    BlockHistory blocks_;

    // The consumer's own.
    float gain_[kMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<std::uint8_t> staging_;

    std::int64_t MsOf(std::uint64_t frames) const {
        return static_cast<std::int64_t>(frames * 1000 / static_cast<std::uint64_t>(format_.rate));
    }

    std::uint64_t FramesIn(Clock::duration d) const { return out_ds::FramesIn(d, format_.rate); }

    // The consumer's side of Flush; false when there is nothing new.
    bool ApplyFlush();

    // The consumer side on a device's thread or the null sink's; output
    // is null for the null sink. Only whole frames count as played. heardAt:
    // when the block's first frame reaches the ear.
    void Render(float* output, unsigned long frames, Clock::time_point heardAt);

    void RecordBlock(Clock::time_point heardAt, std::uint64_t start, std::uint64_t frames);

    Heard HeardFromBlocks(Clock::time_point now) const;

    // The consumer: puts the frames taken but not heard back in the queue
    // and marks the moment, so that the next consumer goes on from there.
    void StepBackTo(const Heard& heard, Clock::time_point now);
};

}  // namespace out_ds
