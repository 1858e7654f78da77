// Plain-text trace of the bytes that pass through the channel, in hex, in
// time-stamped lines per direction, plus one line per opening of the link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/sync.h"

namespace korvel {

class TrafficLog {
public:
    // The clock read for every stamp; the default is programClock's elapsed
    // milliseconds. Tests put a fake in its place.
    using TimeSource = uint32_t (*)();

    TrafficLog();
    ~TrafficLog();  // closes an attached stream without the stop line
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // Opens path for appending and attaches it; false (nothing attached)
    // when it cannot be opened.
    bool open(const std::string& path);
    // Attaches an open stream; the log owns it from now on and closes it.
    void attach(FILE* stream);
    bool attached();
    void setZeroMs(int32_t zeroMs);
    void setTimeSource(TimeSource source);

    void traceReceived(const uint8_t* bytes, uint32_t count);
    void traceTransmitted(const uint8_t* bytes, uint32_t count);
    void serialOpened(const std::string& port, unsigned dataBits, char parity, unsigned stopBits, unsigned baud,
                      bool failed);
    void socketOpened(const std::string& port, unsigned portNumber, bool failed);
    // Writes the stop line with the local date and time and closes the stream.
    void stop();

private:
    enum LineState : int32_t { kNone = 0, kReceive = 1, kTransmit = 2 };
    void decideLine(LineState direction, bool forced);
    void traceChunk(LineState direction, const uint8_t* bytes, uint32_t count);
    uint32_t now() const;

    FILE* logStream_ = nullptr;
    int32_t logLineState_ = kNone;
    int32_t logZeroMs_ = 0;
    uint32_t logLastMs_ = 0;
    RecursiveLock logLock_;
    TimeSource timeSource_;
};

}  // namespace korvel
