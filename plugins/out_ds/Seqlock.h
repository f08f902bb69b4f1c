// A value one writer publishes and any thread reads without a lock: the
// writer never waits, a reader retries the rare read that overlapped a write.
//
// The value is kept as relaxed atomic words between two stores of a version
// counter (odd while a write is under way), so that a torn read is detected
// rather than undefined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace out_ds {

template <typename T>
class Seqlock {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

public:
    // One writer at a time: the caller's thread or lock makes it so.
    void Store(const T& value) {
        std::uint64_t words[kWords]{};
        std::memcpy(words, &value, sizeof(T));
        const std::uint32_t version = version_.load(std::memory_order_relaxed);
        version_.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        version_.store(version + 2, std::memory_order_release);
    }

    // False when the read overlapped a write (nothing is copied then).
    bool TryLoad(T& out) const {
        const std::uint32_t version = version_.load(std::memory_order_acquire);
        if (version & 1) return false;
        std::uint64_t words[kWords];
        for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version_.load(std::memory_order_relaxed) != version) return false;
        std::memcpy(&out, words, sizeof(T));
        return true;
    }

private:
    std::atomic<std::uint32_t> version_{0};
    std::atomic<std::uint64_t> words_[kWords]{};
};

}  // namespace out_ds
