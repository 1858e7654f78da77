// Results of one request step of the transfer phase, and the progress
// figures shown while a component travels.
#pragma once

#include <cstdint>

#include "package/update_package.h"

namespace korvel {

// What one step of serving a request ended in.
enum class StepResult {
    Ended,          // transfer ended (after blocks, or by the request byte 0xFF)
    Failed,         // silence, a bad frame, an unexpected command, a refused request
    NothingServed,  // transfer ended before any block was asked for
    Served,         // a block went out, more are expected
    ComponentDone,  // the block with index 0 went out: the component is complete
};

// While waiting for a block request: after the first silence, and after each
// damaged frame, the PC listens this much longer for the device's own
// re-request (which comes about 1 to 2.5 s after its request went unanswered).
inline constexpr uint32_t kRerequestWaitMs = 3000;
// Damaged frames dropped while waiting for one request; one more ends the step.
inline constexpr int kMaxDamagedPerRequest = 4;

struct TransferProgress {
    uint32_t done = 0;
    uint32_t total = 0;
};

// Blocks done and in total when index i of the (effective) kind travels.
// The version-2 components count along one chain (ZMS program, TQD BIOS,
// WEX BIOS, WEX program, TQD program) over the components the package holds;
// the version-1 programs count over the two programs.
TransferProgress transferProgress(const UpdatePackage& pkg, uint8_t kind, int index);

}  // namespace korvel
