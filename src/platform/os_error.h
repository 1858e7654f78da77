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
// The message box text for an operating-system error, worded for the system
// the program runs on: "ATTENTION:  Windows Error #%u\n\n%s" on Windows,
// "ATTENTION:  System error #%u\n\n%s" elsewhere.
std::string osErrorBoxText(uint32_t code, const std::string& text);

}  // namespace korvel
