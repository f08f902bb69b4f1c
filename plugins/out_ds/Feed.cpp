// The consumer's side of the song, the same whichever backend plays it.
#include "Feed.h"

namespace out_ds {

// The consumer: puts the frames taken but not heard back in the queue
// and marks the moment, so that the next consumer goes on from there.
void Feed::StepBackTo(const Heard& heard, Clock::time_point now) {
    const std::uint64_t taken = played_.load();
    const std::uint64_t heardFrames =
        heard.baseMs == baseMs_.load() ? std::min(heard.frames, taken) : 0;
    const std::size_t frameBytes = format_.frameBytes();
    const std::uint64_t back = ring_->rewind((taken - heardFrames) * frameBytes) / frameBytes;
    played_.store(taken - back);
    RecordBlock(now, taken - back, 0);
    audibleUntil_.store(0);
}

// The consumer's side of Flush; false when there is nothing new.
bool Feed::ApplyFlush() {
    const std::uint32_t seq = flushSeq_.load(std::memory_order_acquire);
    if ((seq & 1) != 0 || seq == appliedSeq_.load(std::memory_order_relaxed)) return false;
    const std::uint64_t position = flushPosition_.load(std::memory_order_relaxed);
    const std::int64_t ms = flushMs_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (flushSeq_.load(std::memory_order_relaxed) != seq) return false;  // torn: next time
    ring_->discardTo(position);
    played_.store(0);
    baseMs_.store(ms);
    appliedSeq_.store(seq, std::memory_order_release);
    return true;
}

// The consumer side on a device's thread or the null sink's; output
// is null for the null sink. Only whole frames count as played. heardAt:
// when the block's first frame reaches the ear.
void Feed::Render(float* output, unsigned long frames, Clock::time_point heardAt) {
    ApplyFlush();
    const int channels = format_.channels;
    std::size_t done = 0;
    if (!paused_.load(std::memory_order_relaxed)) {
        const std::size_t frameBytes = format_.frameBytes();
        const int bytesPerSample = format_.bits / 8;
        const float step = static_cast<float>(1.0 / (kRampSeconds * format_.rate));
        float target[kMaxChannels];
        for (int c = 0; c < channels; ++c) target[c] = targetGain_[c].load();
        while (done < frames) {
            const std::size_t n = std::min({static_cast<std::size_t>(frames) - done,
                                            kStagingFrames, ring_->readable() / frameBytes});
            if (n == 0) break;
            ring_->read(staging_.data(), n * frameBytes);
            const std::uint8_t* in = staging_.data();
            for (std::size_t i = 0; i < n; ++i) {
                for (int c = 0; c < channels; ++c, in += bytesPerSample) {
                    gain_[c] += std::clamp(target[c] - gain_[c], -step, step);
                    if (output) output[(done + i) * channels + c] = SampleAt(in, format_.bits) * gain_[c];
                }
            }
            done += n;
        }
    }
    if (output) std::fill(output + done * channels, output + frames * channels, 0.0f);
    const std::uint64_t start = played_.load(std::memory_order_relaxed);
    RecordBlock(heardAt, start, done);
    if (done > 0) {
        played_.store(start + done);
        const auto length = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(done) / format_.rate));
        audibleUntil_.store((heardAt + length).time_since_epoch().count());
    }
}

void Feed::RecordBlock(Clock::time_point heardAt, std::uint64_t start, std::uint64_t frames) {
    blocks_.Record({heardAt.time_since_epoch().count(), appliedSeq_.load(std::memory_order_relaxed),
                    baseMs_.load(std::memory_order_relaxed), start, frames});
}

Heard Feed::HeardFromBlocks(Clock::time_point now) const {
    return blocks_.HeardAt(now, appliedSeq_.load(std::memory_order_acquire), format_.rate,
                           {baseMs_.load(), 0});
}

}  // namespace out_ds
