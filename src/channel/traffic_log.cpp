/*
 * Writes the byte trace under one recursive lock, printing each byte as two hex digits. decideLine
 * starts a new stamped line when the direction changes, after more than 40 ms since the last
 * chunk, or when forced. Opening and stop records each begin their own line and clear the line
 * state, so the next chunk starts a fresh header. Stamps are the time source minus logZeroMs_, in
 * unsigned milliseconds that wrap.
 */
#include "channel/traffic_log.h"

#include <ctime>

#include "channel/clock.h"

namespace korvel {
namespace {
uint32_t programMs() { return programClock().elapsedMs(); }
}  // namespace

TrafficLog::TrafficLog() : timeSource_(programMs) {}

TrafficLog::~TrafficLog() {
    // Closes the stream without writing the stop line.
    LockGuard g(logLock_);
    if (logStream_) std::fclose(logStream_);
    logStream_ = nullptr;
}

bool TrafficLog::open(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return false;
    attach(f);
    return true;
}

void TrafficLog::attach(FILE* stream) {
    LockGuard g(logLock_);
    // Attaching the stream already held keeps it open instead of closing it.
    if (logStream_ && logStream_ != stream) std::fclose(logStream_);
    logStream_ = stream;
    // The next chunk starts with a fresh header line.
    logLineState_ = kNone;
}

bool TrafficLog::attached() {
    LockGuard g(logLock_);
    return logStream_ != nullptr;
}

void TrafficLog::setZeroMs(int32_t zeroMs) {
    LockGuard g(logLock_);
    logZeroMs_ = zeroMs;
}

void TrafficLog::setTimeSource(TimeSource source) {
    LockGuard g(logLock_);
    // A null source restores the default program clock.
    timeSource_ = source ? source : programMs;
}

uint32_t TrafficLog::now() const { return timeSource_(); }

// Runs under logLock_ with a stream attached, as only traceChunk calls it.
void TrafficLog::decideLine(LineState direction, bool forced) {
    const uint32_t t = now();
    bool header = forced;
    if (logLineState_ != direction) {
        logLineState_ = direction;
        header = true;
    } else if (t - logLastMs_ > 40) {
        header = true;
    }
    // Updated on every call, so the 40 ms gap is measured from the latest chunk, not from the
    // header.
    logLastMs_ = t;
    if (header) {
        const unsigned stamp = t - static_cast<uint32_t>(logZeroMs_);
        std::fprintf(logStream_, direction == kReceive ? "\n%8u ms <== " : "\n%8u ms  ==>", stamp);
    }
}

void TrafficLog::traceChunk(LineState direction, const uint8_t* bytes, uint32_t count) {
    LockGuard g(logLock_);
    if (!logStream_) return;
    decideLine(direction, false);
    for (uint32_t i = 0; i < count; ++i) {
        std::fprintf(logStream_, " %02X", bytes[i]);
        // 0xFE ends a message on the device's line: the next byte starts a fresh line.
        if (bytes[i] != 0xFE)
            logLineState_ = kNone;
        else if (i + 1 < count)
            decideLine(direction, true);
    }
}

void TrafficLog::traceReceived(const uint8_t* bytes, uint32_t count) { traceChunk(kReceive, bytes, count); }
void TrafficLog::traceTransmitted(const uint8_t* bytes, uint32_t count) { traceChunk(kTransmit, bytes, count); }

void TrafficLog::serialOpened(const std::string& port, unsigned dataBits, char parity, unsigned stopBits,
                              unsigned baud, bool failed) {
    LockGuard g(logLock_);
    if (!logStream_) return;
    logLineState_ = kNone;
    // A stamp is the time source minus logZeroMs_; a zero of 500 with the clock at 1700 prints
    // 1200.
    const unsigned stamp = now() - static_cast<uint32_t>(logZeroMs_);
    // A parity of 0 (never set) would put a NUL into the text; it means none.
    const char p = parity ? parity : 'N';
    std::fprintf(logStream_, failed ? "\n%8u ms ---- OPEN FAILED %s %u%c%u %u Bd" : "\n%8u ms ---- %s %u%c%u %u Bd",
                 stamp, port.c_str(), dataBits, p, stopBits, baud);
}

void TrafficLog::socketOpened(const std::string& port, unsigned portNumber, bool failed) {
    LockGuard g(logLock_);
    if (!logStream_) return;
    logLineState_ = kNone;
    const unsigned stamp = now() - static_cast<uint32_t>(logZeroMs_);
    std::fprintf(logStream_, failed ? "\n%8u ms ---- SOCKET OPEN FAILED %s:%u" : "\n%8u ms ---- SOCKET %s:%u", stamp,
                 port.c_str(), portNumber);
}

void TrafficLog::stop() {
    LockGuard g(logLock_);
    if (!logStream_) return;
    const unsigned stamp = now() - static_cast<uint32_t>(logZeroMs_);
    std::fprintf(logStream_, "\n%8u ms ---- LOG stop : ", stamp);
    const std::time_t t = std::time(nullptr);
    const char* text = std::ctime(&t);  // fixed 24-character form plus its own line break
    // A null result from ctime writes only a line break.
    std::fprintf(logStream_, "%s   ", text ? text : "\n");
    std::fprintf(logStream_, "\n");
    std::fclose(logStream_);
    logStream_ = nullptr;
    logLineState_ = kNone;
}

}  // namespace korvel
