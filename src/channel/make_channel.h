// The real link to the device, for code that holds it as a ByteLink.
#pragma once

#include <memory>

#include "channel/byte_link.h"
#include "channel/link_errors.h"

namespace korvel {

// A new Channel (its two I/O threads start at once and wait idle) whose
// message boxes go to host.
std::unique_ptr<ByteLink> makeChannel(Host& host = processHost());

}  // namespace korvel
