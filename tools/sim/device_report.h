// What the simulated device saw in one update session, for people (text)
// and for scripts (JSON).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::sim {

struct ComponentResult {
    std::string device;  // "clock", "station", ...
    int kind = 0;
    uint16_t oldVersion = 0;
    uint16_t newVersion = 0;
    uint32_t blocks = 0;         // blocks the component consists of
    uint32_t blocksIntact = 0;   // distinct blocks received with a good check
    uint32_t blocksMatching = 0; // of those, identical to the package
    bool completed = false;      // its last block (index 0) arrived
    bool verified = false;       // completed and every block matched the package
    // Component block indices (0 = the last one asked for) never received
    // intact, as ranges: "0-3,17"; empty when all arrived.
    std::string missing;
};

struct SessionReport {
    std::string device;
    uint32_t requested = 0;         // block requests sent, re-requests included
    uint32_t received = 0;          // block frames with a good check
    uint32_t retried = 0;           // re-requests after a damaged or missing block
    uint32_t mismatched = 0;        // intact block frames whose content or number was wrong
    uint32_t badFrames = 0;         // frames with a bad check or broken stuffing
    uint32_t headerMismatches = 0;  // header pieces in identify/state differing from the package
    uint32_t reidentifications = 0; // identify + state seen before resuming after a component
    // Requests out of order (transfer resumed without re-identification, ...)
    // or with contents other than a PC sends: PC version, constant bytes,
    // device type, form and length.
    uint32_t protocolErrors = 0;
    uint32_t outsideRequests = 0;   // requests for a block outside its region (fault)
    uint32_t outsideAnswered = 0;   // of those, answered with a block (also a protocol error)
    uint32_t neverReceived = 0;     // wanted blocks that never arrived intact
    bool wokeUp = false;
    bool transferStarted = false;
    bool transferEnded = false;   // the device sent its transfer end
    bool relayed = false;         // the station passed the line through
    bool gaveUp = false;          // a block failed more often than allowed
    bool linkDropped = false;     // the drop fault closed the link
    bool faultInjected = false;   // the configured faults applied to this session
    bool peerClosed = false;      // the PC's side closed the line
    std::vector<ComponentResult> components;

    // 0: every wanted component completed and verified, the transfer ended,
    // and every request was what a PC sends; 1 otherwise.
    int outcome() const;
    std::string text() const;
    std::string json() const;
};

// All sessions of a run as one JSON document with the last outcome.
std::string reportsJson(const std::vector<SessionReport>& sessions);

}  // namespace korvel::sim
