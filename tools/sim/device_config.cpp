/*
 * Parses and names the simulator's device settings: roles, their default device types and wanted
 * component kinds, short component names, installed versions, fault lists and the
 * damaged-last-block behaviour. The list parsers split comma-separated text, check each item, and
 * write their output only after every item passed, so a failed parse leaves the caller's value
 * untouched. Versions are read with parseVersionText and printed with versionText.
 */
#include "device_config.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "package/package_builder.h"
#include "protocol/commands.h"

namespace korvel::sim {

namespace {

// Empty items are skipped, so 'a,,b,' gives 'a' and 'b', and empty text gives no items at all.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep)) {
        if (!item.empty()) parts.push_back(item);
    }
    return parts;
}

// Decimal only, and the whole text must be consumed: '12x' and '' are rejected, as are values
// above 32 bits.
bool parseCount(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

uint16_t defaultDeviceType(Role role) {
    switch (role) {
    case Role::Clock: return kDeviceTypeNewClock;
    case Role::OldClock: return 0x1050;
    case Role::Station:
    case Role::StationClock: return kDeviceTypeClubStation;
    }
    // Reached only for a value outside the enumeration.
    return 0;
}

const char* roleName(Role role) {
    switch (role) {
    case Role::Clock: return "clock";
    case Role::OldClock: return "old-clock";
    case Role::Station: return "station";
    case Role::StationClock: return "station+clock";
    }
    return "?";
}

// Matches the exact names roleName returns, so parsing and printing use one set of names.
bool parseRole(const std::string& text, Role& out) {
    for (Role r : {Role::Clock, Role::OldClock, Role::Station, Role::StationClock}) {
        if (text == roleName(r)) {
            out = r;
            return true;
        }
    }
    return false;
}

// The lists are function-local statics, so the returned reference stays valid for the whole
// program; any role value not matched falls to the clock list.
const std::vector<int>& wantedKinds(Role role) {
    static const std::vector<int> station{ZmsProgram};
    static const std::vector<int> clock{TqdBios, WexBios, WexProgramV2, TqdProgramV2};
    static const std::vector<int> oldClock{WexProgramV2, TqdProgramV2};
    switch (role) {
    case Role::Station:
    case Role::StationClock: return station;
    case Role::OldClock: return oldClock;
    case Role::Clock: break;
    }
    return clock;
}

// V1 and V2 program kinds share one key.
const char* kindKey(int kind) {
    switch (kind) {
    case WexProgramV1: case WexProgramV2: return "wex";
    case TqdProgramV1: case TqdProgramV2: return "tqd";
    case WexBios: return "wex-bios";
    case TqdBios: return "tqd-bios";
    case ZmsProgram: return "zms";
    default: return "?";
    }
}

bool parseInstalled(const std::string& text, std::map<int, uint16_t>& out, std::string& error) {
    std::map<int, uint16_t> result;
    for (const std::string& item : split(text, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "installed version '" + item + "' is not NAME=VERSION";
            return false;
        }
        const std::string name = item.substr(0, eq);
        int kind = 0;
        // Only V2 program kinds are searched, so 'wex' and 'tqd' map to WexProgramV2 and
        // TqdProgramV2; kind stays 0 for a name that matched none.
        for (int k : {WexProgramV2, TqdProgramV2, WexBios, TqdBios, ZmsProgram}) {
            if (name == kindKey(k)) kind = k;
        }
        if (kind == 0) {
            error = "unknown component '" + name + "' (wex, tqd, wex-bios, tqd-bios, zms)";
            return false;
        }
        uint16_t version = 0;
        if (!parseVersionText(item.substr(eq + 1), version)) {
            error = "bad version '" + item.substr(eq + 1) + "' (use e.g. 3.20 or 0x0320)";
            return false;
        }
        // A repeated name keeps the last version given; empty text yields an empty map, meaning
        // nothing installed.
        result[kind] = version;
    }
    out = result;
    return true;
}

bool parseFaults(const std::string& text, Faults& out, std::string& error) {
    // Starts from the caller's faults, so faults already set stay set and only the named ones
    // change.
    Faults f = out;
    for (const std::string& item : split(text, ',')) {
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        uint32_t n = 0;
        // Plain flags take no value: 'silent=1' falls through to the unknown-fault error.
        if (name == "silent" && value.empty()) {
            f.silent = true;
        } else if (name == "echo" && value.empty()) {
            f.echo = true;
        } else if (name == "damage-last" && value.empty()) {
            f.damageLastBlock = true;
        } else if (name == "nothing" && value.empty()) {
            f.requestNothing = true;
        } else if (name == "end-ff" && value.empty()) {
            f.endWithFF = true;
        } else if (name == "outside" && value.empty()) {
            f.outside = true;
        } else if (name == "late") {
            // 'late' alone means 2000 ms; 'late=0' or a non-number is an error.
            if (value.empty()) {
                f.lateMs = 2000;
            } else if (parseCount(value, n) && n > 0) {
                f.lateMs = n;
            } else {
                error = "late needs a delay in ms above 0";
                return false;
            }
        } else if (name == "corrupt" && parseCount(value, n) && n > 0) {
            f.corruptEvery = n;
        } else if (name == "drop" && parseCount(value, n) && n > 0) {
            f.dropAfterBlocks = n;
        } else {
            error = "unknown fault '" + item + "' (silent, corrupt=N, drop=N, echo, nothing, late[=MS], damage-last, end-ff, outside)";
            return false;
        }
    }
    out = f;
    return true;
}

bool parseDamagedLast(const std::string& text, DamagedLast& out) {
    if (text == "again") {
        out = DamagedLast::AskAgain;
    } else if (text == "reidentify") {
        out = DamagedLast::AfterReidentify;
    } else {
        return false;
    }
    return true;
}

// The high byte is printed in hex without padding and the low byte as two hex digits: 0x0320 gives
// '3.20', 0x1A05 gives '1A.05'.
std::string versionText(uint16_t version) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X.%02X", version >> 8, version & 0xFF);
    return buf;
}

}  // namespace korvel::sim
