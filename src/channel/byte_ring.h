// The byte rings between the channel's I/O threads and its callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace korvel {

// One side writes at head, the other reads at tail; each index has that one
// writer, and the other side reads it without a lock. One slot always stays
// free, so head == tail means empty and the ring holds at most Size - 1
// bytes. Indices stay below Size. The loops pass the index they loaded, so
// that one pass works on one consistent view of its own side.
template <uint32_t Size>
class ByteRing {
    static_assert(Size >= 2 && (Size & (Size - 1)) == 0, "the index wrap is a mask: Size must be a power of two");

public:
    static constexpr uint32_t kSize = Size;
    // Fills an emptied ring, so that a byte read by mistake stands out in a trace.
    static constexpr uint8_t kEmptyFill = 0xEE;

    ByteRing() { std::memset(bytes_, kEmptyFill, Size); }
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    // Contiguous free space at head: up to the slot before tail, else to the
    // end of the ring (less the free slot when tail is 0).
    static constexpr uint32_t freeAtHead(uint32_t head, uint32_t tail) {
        if (tail > head) return tail - head - 1;
        return tail != 0 ? Size - head : Size - 1 - head;
    }
    // Contiguous unread bytes at tail; the rest follows from index 0.
    static constexpr uint32_t unreadAtTail(uint32_t head, uint32_t tail) {
        return tail <= head ? head - tail : Size - tail;
    }
    static constexpr uint32_t advanced(uint32_t index, uint32_t n) { return (index + n) & (Size - 1); }

    uint32_t head() const { return head_.load(); }
    uint32_t tail() const { return tail_.load(); }
    bool hasUnread() const { return head_.load() != tail_.load(); }
    // The writer's free space at its loaded head against the current tail.
    uint32_t freeAt(uint32_t head) const { return freeAtHead(head, tail_.load()); }
    // The reader's unread bytes at its loaded tail against the current head.
    uint32_t unreadAt(uint32_t tail) const { return unreadAtTail(head_.load(), tail); }
    uint8_t* at(uint32_t index) { return bytes_ + index; }

    // Writer: n bytes have been put at head.
    void advanceHead(uint32_t head, uint32_t n) { head_.store(advanced(head, n)); }
    // Reader: n bytes at tail have been taken.
    void advanceTail(uint32_t tail, uint32_t n) { tail_.store(advanced(tail, n)); }
    // Reader: drops every unread byte.
    void dropUnread() { tail_.store(head_.load()); }
    // Both indices to 0 and every byte kEmptyFill; the caller keeps both
    // sides out while it runs.
    void clear() {
        head_.store(0);
        tail_.store(0);
        std::memset(bytes_, kEmptyFill, Size);
    }

private:
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
    uint8_t bytes_[Size];
};

}  // namespace korvel
