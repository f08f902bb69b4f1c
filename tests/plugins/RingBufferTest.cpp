#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

using out_ds::RingBuffer;

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(RingBuffer, KeepsOrderAcrossTheWrapAndStopsAtFullAndEmpty) {
    RingBuffer ring(10);
    std::vector<std::uint8_t> out(10);
    EXPECT_EQ(ring.write(Bytes(7, 0).data(), 7), 7u);
    EXPECT_EQ(ring.read(out.data(), 5), 5u);
    // 2 left; 8 free, of which 3 before the end of the storage and 5 after.
    EXPECT_EQ(ring.writable(), 8u);
    EXPECT_EQ(ring.write(Bytes(12, 7).data(), 12), 8u);
    EXPECT_EQ(ring.writable(), 0u);
    EXPECT_EQ(ring.write(Bytes(1, 99).data(), 1), 0u);
    EXPECT_EQ(ring.read(out.data(), 99), 10u);
    EXPECT_EQ(out, Bytes(10, 5));
    EXPECT_EQ(ring.readable(), 0u);
    EXPECT_EQ(ring.read(out.data(), 1), 0u);
}

// Bytes kept behind the reader survive any writing, so that stepping back
// over them reads them again; the step never goes further.
TEST(RingBuffer, RewindReadsTheKeptBytesAgain) {
    RingBuffer ring(8, 4);
    std::vector<std::uint8_t> out(8);
    EXPECT_EQ(ring.rewind(3), 0u) << "nothing read yet";
    EXPECT_EQ(ring.writable(), 8u);
    ring.write(Bytes(8, 0).data(), 8);
    EXPECT_EQ(ring.read(out.data(), 6), 6u);
    // Room for only 6 more: the 4 bytes behind the reader are kept.
    EXPECT_EQ(ring.writable(), 6u);
    EXPECT_EQ(ring.write(Bytes(9, 8).data(), 9), 6u);
    EXPECT_EQ(ring.rewindable(), 4u);
    EXPECT_EQ(ring.rewind(10), 4u);
    EXPECT_EQ(ring.rewindable(), 0u);
    EXPECT_EQ(ring.read(out.data(), 8), 8u);
    EXPECT_EQ(out, Bytes(8, 2));
    EXPECT_EQ(ring.readable(), 4u);
}

// A full ring stepped back holds more than its capacity for a while: it takes
// nothing until the reader is below the capacity again, and what was stepped
// over reads in order.
TEST(RingBuffer, FullRingSteppedBackRefusesWrites) {
    RingBuffer ring(8, 4);
    std::vector<std::uint8_t> out(12);
    ring.write(Bytes(8, 0).data(), 8);
    ring.read(out.data(), 4);
    ring.write(Bytes(4, 8).data(), 4);
    EXPECT_EQ(ring.rewind(10), 4u);
    EXPECT_EQ(ring.readable(), 12u);
    EXPECT_EQ(ring.writable(), 0u);
    EXPECT_EQ(ring.write(Bytes(5, 99).data(), 5), 0u);
    EXPECT_EQ(ring.rewind(1), 0u) << "nothing further back is kept";
    EXPECT_EQ(ring.read(out.data(), 12), 12u);
    EXPECT_EQ(out, Bytes(12, 0));
    EXPECT_EQ(ring.writable(), 8u);
}

TEST(RingBuffer, DiscardToDropsOnlyWhatWasWrittenBeforeThePosition) {
    RingBuffer ring(16);
    ring.write(Bytes(6, 0).data(), 6);
    const std::uint64_t mark = ring.writePosition();
    ring.write(Bytes(4, 6).data(), 4);
    ring.discardTo(mark);
    std::vector<std::uint8_t> out(4);
    EXPECT_EQ(ring.read(out.data(), 16), 4u);
    EXPECT_EQ(out, Bytes(4, 6));
    // A stale mark moves nothing back, and none past the written end.
    ring.discardTo(mark);
    ring.write(Bytes(3, 10).data(), 3);
    ring.discardTo(mark + 1000);
    EXPECT_EQ(ring.readable(), 0u);
    EXPECT_EQ(ring.writable(), 16u);
}

// A producer and a consumer at full speed on odd-sized chunks: every byte
// arrives once and in order.
TEST(RingBuffer, TwoThreadsPassEveryByteInOrder) {
    RingBuffer ring(4093);
    constexpr std::size_t kTotal = 8 << 20;
    std::thread producer([&] {
        std::vector<std::uint8_t> chunk(997);
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = std::min(chunk.size() - sent % 7, kTotal - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 31 >> 3);
            std::size_t done = 0;
            while (done < n) done += ring.write(chunk.data() + done, n - done);
            sent += n;
        }
    });
    std::vector<std::uint8_t> in(1499);
    std::size_t received = 0, wrong = 0;
    while (received < kTotal) {
        const std::size_t n = ring.read(in.data(), in.size() - received % 5);
        for (std::size_t i = 0; i < n; ++i)
            wrong += in[i] != static_cast<std::uint8_t>((received + i) * 31 >> 3);
        received += n;
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(ring.readable(), 0u);
}

}  // namespace
