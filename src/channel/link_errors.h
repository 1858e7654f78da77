// The message boxes of the channel: the errors of a link that need the
// user's attention. Each goes to the host the channel was given, so that two
// channels in one process report to their own users.
#pragma once

#include <cstdint>
#include <string>

#include "channel/port_io.h"
#include "platform/host.h"

namespace korvel {

// The channel's own error code of a serial write that the driver completed
// with failure while the link was open.
inline constexpr int32_t kWriteFailedCode = 8;

// The process's host as installed at the moment a box is shown: a channel is
// often made before the program installs its host (installHost).
Host& processHost();

// "Error": the operating system's error code and its text (the system's
// text for code when text is empty; the thread's last error when code is 0).
// Returns the code shown.
uint32_t showWindowsError(Host& host, uint32_t code, const std::string& text = std::string());

// "Communication Error": the channel's code, the port name and the OS's text
// for the failure (the thread's last error when it carries none), cut to the
// box's 199 characters. Returns code.
int32_t showCommunicationError(Host& host, int32_t code, const std::string& portName, const OsError& osError);

}  // namespace korvel
