/*
 * Parses and builds port names with plain character checks, without locale rules or lookups. It
 * reads the number of a COM name, strips the label before the last '@', and splits a TCP address
 * into host and optional port.
 */
#include "channel/port_name.h"

#include <cstdlib>

namespace korvel {
namespace {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int comNameNumber(std::string_view name) {
    // A length of 4 to 6 allows one to three digits after "COM". For example "com12" gives 12,
    // while "COM" and "COM0007" give -1.
    if (name.size() < 4 || name.size() > 6) return -1;
    if (upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') return -1;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!isDigit(name[i])) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::string comName(int n) { return "COM" + std::to_string(n); }

std::string_view withoutLabel(std::string_view name) {
    const size_t at = name.rfind('@');
    // Only the last '@' counts: "a@b@COM3" gives "COM3".
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

bool parseTcpAddress(std::string_view name, std::string* host, uint16_t* port) {
    const std::string s(withoutLabel(name));
    const size_t colon = s.find(':');
    *host = s.substr(0, colon);
    *port = 0;
    if (colon == std::string::npos) return true;
    // The suffix keeps its ':', so six characters allow at most five digits. "host:" gives a
    // one-character suffix and leaves port 0 with true.
    const std::string suffix = s.substr(colon);
    if (suffix.size() > 6) return false;
    if (suffix.size() >= 2) {
        // Leading digits, as an integer parser reads them.
        const long value = std::strtol(suffix.c_str() + 1, nullptr, 10);
        if (value < 1 || value > 65535) return false;
        *port = static_cast<uint16_t>(value);
    }
    return true;
}

}  // namespace korvel
