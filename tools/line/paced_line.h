// A serial line between two ends, for trying the updater and the simulator
// over something slower and less perfect than a pipe: bytes move at the pace
// of a baud rate, optionally late, lost or damaged. The ends themselves are
// in line_end.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "line_end.h"
#include "protocol/frame_codec.h"

namespace korvel::line {

struct LineOptions {
    uint32_t baud = 9600;        // 10 bits per byte (8N1)
    uint32_t latencyMs = 0;      // added to every byte's delivery
    double dropRate = 0.0;       // probability that a byte is lost
    double flipRate = 0.0;       // probability that one bit of a byte is flipped
    uint32_t seed = 1;
    uint32_t fillerLimit = 64;   // wake-up filler (A to B, outside frames) waiting for the line; 0: no limit
    uint32_t readAhead = 16;     // bytes taken from an end ahead of the line (about a UART's FIFO)
    uint32_t timeoutS = 0;       // whole run; 0: no limit
    bool stay = false;           // keep running when both ends have closed
    bool echo = false;           // hand every byte from A back to A, as a two-wire line does
    uint32_t echoMs = 0;         // how late the echo comes after the byte has crossed the line
};

struct DirectionStats {
    uint64_t carried = 0;        // bytes put on the destination
    uint64_t fillerDropped = 0;  // wake-up filler beyond the limit
    uint64_t dropped = 0;        // lost by the drop rate
    uint64_t flipped = 0;        // damaged by the flip rate
    uint64_t undeliverable = 0;  // the destination had nobody on it
    uint64_t echoed = 0;         // handed back to the sender
};

class Line {
public:
    Line(End& a, End& b, const LineOptions& options);
    // Runs until stop, the run limit, or both ends closed (unless stay). Returns 0, or 2
    // when an end could not be opened.
    int run(const std::atomic<bool>& stop);
    const DirectionStats& statsAtoB() const { return dirs_[0].stats; }
    const DirectionStats& statsBtoA() const { return dirs_[1].stats; }
    std::string summary() const;

private:
    struct Staged {
        uint8_t byte;
        bool filler;
    };
    struct Direction {
        End* from = nullptr;
        End* to = nullptr;
        bool watchFiller = false;  // A to B only
        std::deque<Staged> staged;  // read, waiting for the line
        uint32_t stagedFiller = 0;
        std::deque<std::pair<uint64_t, uint8_t>> flying;  // delivery time (us), byte
        std::vector<uint8_t> out;  // due, not yet taken by the destination
        uint64_t lineFreeUs = 0;
        FrameDecoder tracker;
        DirectionStats stats;
    };

    void takeIn(Direction& d, const uint8_t* data, size_t n);
    void advance(Direction& d, uint64_t nowUs);
    uint64_t nextEventUs(const Direction& d) const;
    bool wantsRead(const Direction& d) const;

    End& a_;
    End& b_;
    LineOptions options_;
    uint64_t byteUs_;
    std::mt19937 rng_;
    Direction dirs_[2];
};

}  // namespace korvel::line
