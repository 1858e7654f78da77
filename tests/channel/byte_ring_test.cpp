#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "channel/byte_ring.h"

using namespace korvel;

namespace {
using Ring = ByteRing<8>;
}  // namespace

// The contiguous pieces for each position of head and tail: the free slot
// before tail, the end of the ring, and a tail at 0 that keeps the last slot
// free.
TEST(ByteRing, ContiguousFreeAndUnread) {
    const struct {
        uint32_t head, tail, free, unread;
    } cases[] = {
        {0, 0, 7, 0},  // empty at the start
        {5, 5, 3, 0},  // empty elsewhere: free up to the end
        {5, 0, 2, 5},  // tail at 0: the last slot stays free
        {5, 2, 3, 3},
        {2, 5, 2, 3},  // wrapped: free up to the slot before tail, unread up to the end
        {3, 4, 0, 4},  // full
        {7, 0, 0, 7},  // full, not wrapped
        {0, 1, 0, 7},  // full, head wrapped to 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ring::freeAtHead(c.head, c.tail), c.free) << c.head << "/" << c.tail;
        EXPECT_EQ(Ring::unreadAtTail(c.head, c.tail), c.unread) << c.head << "/" << c.tail;
    }
    EXPECT_EQ(Ring::advanced(6, 2), 0u);
    EXPECT_EQ(Ring::advanced(7, 3), 2u);
}

// Bytes written and read in the pieces the ring offers come out in order
// across many wraps, and the ring never takes more than its size less one.
TEST(ByteRing, WrapAroundKeepsOrderAndOneFreeSlot) {
    Ring ring;
    uint8_t next = 0;
    uint8_t expected = 0;
    for (int pass = 0; pass < 20; ++pass) {
        const uint32_t want = 3 + pass % 5;  // 3..7: every alignment against the end
        for (uint32_t put = 0; put < want;) {
            const uint32_t head = ring.head();
            const uint32_t n = std::min(ring.freeAt(head), want - put);
            if (n == 0) break;  // full
            for (uint32_t i = 0; i < n; ++i) ring.at(head)[i] = next++;
            ring.advanceHead(head, n);
            put += n;
        }
        const uint32_t held = (ring.head() - ring.tail()) & 7;
        EXPECT_EQ(ring.freeAt(ring.head()) == 0, held == 7) << "full exactly at 7 bytes, pass " << pass;
        // Take all but one byte, so head and tail drift round the ring.
        for (uint32_t left = held > 0 ? held - 1 : 0; left > 0;) {
            const uint32_t tail = ring.tail();
            const uint32_t n = std::min(ring.unreadAt(tail), left);
            ASSERT_GT(n, 0u);
            for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(ring.at(tail)[i], expected++) << "pass " << pass;
            ring.advanceTail(tail, n);
            left -= n;
        }
    }
    ring.dropUnread();
    EXPECT_FALSE(ring.hasUnread());
    ring.clear();
    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.tail(), 0u);
    for (uint32_t i = 0; i < Ring::kSize; ++i) EXPECT_EQ(*ring.at(i), Ring::kEmptyFill);
}
