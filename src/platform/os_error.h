// The operating system's own error codes and texts, kept at the failing call.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// The calling thread's last error (errno on POSIX, GetLastError on Windows).
uint32_t lastOsError();
// The last socket error (errno on POSIX, WSAGetLastError on Windows).
uint32_t lastSocketError();
// The system's message text for code, without a trailing line break.
std::string osErrorText(uint32_t code);

}  // namespace korvel
