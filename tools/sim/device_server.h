// Carries the simulated device's bytes over a file descriptor: a TCP
// connection on loopback or a serial device (a pseudo-terminal in practice).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_config.h"
#include "device_model.h"
#include "device_report.h"

namespace korvel::sim {

struct ServerOptions {
    int port = 2101;          // TCP port on 127.0.0.1; 0 picks a free one
    std::string serialPath;   // serial device instead of TCP
    bool once = false;        // end after the first session
    uint32_t sessions = 0;    // end after this many sessions; 0 = no limit
    // The configured faults strike only sessions N, 2N, 3N, ...; the others
    // run clean. 0: every session. The picked sessions may fail without
    // failing the run.
    uint32_t faultEvery = 0;
    // Every session starts from the configured installed versions, so that
    // repeated updates each fetch the same components again.
    bool resetInstalled = false;
    uint32_t timeoutS = 0;    // whole run; 0 = no limit
    std::string reportPath;   // JSON report, rewritten after every session
    bool quiet = false;       // no report text on stdout
    std::function<void(int)> listening;  // told the TCP port once it listens (tests)
};

// Milliseconds on the program's time base (the tick source of channel/clock.h).
uint64_t monotonicMs();

// Runs one session on a connected descriptor until the device is done and
// the line has gone quiet, the peer closes, the drop fault fires, stop is
// set or deadlineMs (monotonic) passes. peerClosed tells whether the other
// end went away. The descriptor is left open.
SessionReport serveSession(int fd, const DeviceConfig& config, const UpdatePackage& package,
                           std::map<int, uint16_t>& installed, const std::atomic<bool>& stop, uint64_t deadlineMs,
                           bool* peerClosed = nullptr);

// The whole program after option parsing. Returns the exit status: with
// once or sessions, 0 when every session's wanted components all completed
// and verified (sessions picked by faultEvery do not count), 1 otherwise;
// 0 without either; 2 when the line could not be set up.
int runServer(const ServerOptions& options, const DeviceConfig& config, const UpdatePackage& package,
              std::map<int, uint16_t>& installed, const std::atomic<bool>& stop);

// Opens a serial device raw (8N1, no flow control, no echo), non-blocking.
// -1 with errno set on failure.
int openSerialRaw(const std::string& path);

}  // namespace korvel::sim
