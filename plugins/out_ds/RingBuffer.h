// A byte ring between one producer thread and one consumer thread, with no
// lock: the audio callback must never wait for the thread that feeds it.
//
// Positions count bytes since the ring was made and never wrap (64 bits last
// for centuries of audio), so full and empty need no spare slot. Only the
// producer moves the write position, only the consumer the read position.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace out_ds {

class RingBuffer {
public:
    // keepBehind: bytes already read that writing never overwrites, so that
    // the consumer can step back over them (audio a device took but dropped).
    explicit RingBuffer(std::size_t capacity, std::size_t keepBehind = 0)
        : data_(std::make_unique<std::uint8_t[]>(capacity + keepBehind)),
          capacity_(capacity + keepBehind),
          keep_(keepBehind) {}

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    std::size_t capacity() const { return capacity_ - keep_; }

    // Either side may ask; the answer is exact for the caller's own side and
    // conservative for the other. A step back can leave more to read than the
    // capacity (up to what is kept behind): there is no room then.
    std::size_t readable() const {
        return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                        read_.load(std::memory_order_acquire));
    }
    std::size_t writable() const { return roomFor(readable()); }

    // Consumer: the position the next byte read will have.
    std::uint64_t readPosition() const { return read_.load(std::memory_order_relaxed); }

    // Producer: the position the next byte written will have.
    std::uint64_t writePosition() const { return write_.load(std::memory_order_relaxed); }

    // Producer: copies in as much of src as fits; returns the bytes taken.
    std::size_t write(const void* src, std::size_t n) {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        n = std::min<std::size_t>(n, roomFor(static_cast<std::size_t>(w - r)));
        copyIn(static_cast<std::size_t>(w % capacity_), static_cast<const std::uint8_t*>(src), n);
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: copies out up to n bytes; returns the bytes read.
    std::size_t read(void* dst, std::size_t n) {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        n = std::min<std::size_t>(n, static_cast<std::size_t>(w - r));
        copyOut(static_cast<std::size_t>(r % capacity_), static_cast<std::uint8_t*>(dst), n);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: drops everything before a position the producer reported
    // (flushing from the producer's side would race with the reader).
    void discardTo(std::uint64_t position) {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        read_.store(std::clamp(position, r, w), std::memory_order_release);
    }

    // Consumer: how far the read position can step back: what is kept
    // behind it, and nothing before the first byte.
    std::size_t rewindable() const {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        return std::min<std::size_t>(
            {keep_, static_cast<std::size_t>(r), capacity_ - static_cast<std::size_t>(w - r)});
    }

    // Consumer: steps the read position back by up to n bytes, never past
    // what is kept behind it nor to before the first byte; returns the bytes.
    std::size_t rewind(std::size_t n) {
        n = std::min(n, rewindable());
        read_.store(read_.load(std::memory_order_relaxed) - n, std::memory_order_release);
        return n;
    }

private:
    std::size_t roomFor(std::size_t unread) const {
        return unread < capacity_ - keep_ ? capacity_ - keep_ - unread : 0;
    }
    void copyIn(std::size_t at, const std::uint8_t* src, std::size_t n) {
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(data_.get() + at, src, first);
        std::memcpy(data_.get(), src + first, n - first);
    }
    void copyOut(std::size_t at, std::uint8_t* dst, std::size_t n) const {
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(dst, data_.get() + at, first);
        std::memcpy(dst + first, data_.get(), n - first);
    }

    std::unique_ptr<std::uint8_t[]> data_;
    const std::size_t capacity_;  // with what is kept behind
    const std::size_t keep_;
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) std::atomic<std::uint64_t> write_{0};
};

}  // namespace out_ds
