#include "channel/port_name.h"

namespace korvel {
namespace {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int comNameNumber(std::string_view name) {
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
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

}  // namespace korvel
