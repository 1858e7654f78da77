/*
 * Windows versions of the error helpers: the thread's and Winsock's last error codes, and the
 * system's message text for a code.
 */
#include <cstdio>
#include <winsock2.h>
#include <windows.h>

#include "platform/os_error.h"

namespace korvel {

uint32_t lastOsError() { return GetLastError(); }
uint32_t lastSocketError() { return static_cast<uint32_t>(WSAGetLastError()); }

std::string osErrorText(uint32_t code) {
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
    return std::string(buf, n);
}

std::string osErrorBoxText(uint32_t code, const std::string& text) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "ATTENTION:  Windows Error #%u\n\n%s", code, text.c_str());
    return buf;
}

}  // namespace korvel
