#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os_error.h"

namespace korvel {

uint32_t lastOsError() { return static_cast<uint32_t>(errno); }
uint32_t lastSocketError() { return static_cast<uint32_t>(errno); }

std::string osErrorText(uint32_t code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string osErrorBoxText(uint32_t code, const std::string& text) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "ATTENTION:  System error #%u\n\n%s", code, text.c_str());
    return buf;
}

}  // namespace korvel
