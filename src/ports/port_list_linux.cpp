/*
 * Lists serial device nodes by scanning devDir. ttyUSB and ttyACM nodes are always listed, ttyS
 * nodes only when they have a device entry under sysDir. The links in devDir/serial/by-id supply
 * friendly names, keyed by the file name of their target. Errors come back as error codes, so a
 * missing directory yields no names or no ports rather than an exception.
 */
#include "ports/port_list_linux.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace korvel {
namespace fs = std::filesystem;

namespace {

// The prefix must be followed by at least one character, and all of them must be digits: ttyUSB
// and ttyUSB0a are rejected.
bool hasPrefixAndNumber(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// ttyUSB2 before ttyUSB10.
bool portLess(const std::string& a, const std::string& b) {
    // Compares the text before the first digit, then the numbers: ttyS9 comes before ttyUSB0 by
    // prefix, and ttyUSB2 before ttyUSB10 by number.
    const size_t da = a.find_first_of("0123456789");
    const size_t db = b.find_first_of("0123456789");
    const std::string pa = a.substr(0, da), pb = b.substr(0, db);
    if (pa != pb) return pa < pb;
    if (da == std::string::npos || db == std::string::npos) return a < b;
    return std::stoul(a.substr(da)) < std::stoul(b.substr(db));
}

}  // namespace

std::vector<SerialPortEntry> listSerialPorts(const std::string& devDir, const std::string& sysDir) {
    std::error_code ec;
    // Friendly names: the by-id links point at the device nodes.
    std::map<std::string, std::string> names;
    for (fs::directory_iterator it(fs::path(devDir) / "serial" / "by-id", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code lec;
        // The target may be relative, such as ../../ttyUSB0; only its last component is used to
        // match a device node.
        const fs::path target = fs::read_symlink(it->path(), lec);
        if (lec) continue;
        // When two links point at one node, the one iterated last wins.
        names[target.filename().string()] = it->path().filename().string();
    }

    std::vector<std::string> found;
    ec.clear();
    for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hasPrefixAndNumber(name, "ttyUSB") || hasPrefixAndNumber(name, "ttyACM")) {
            found.push_back(name);
        } else if (hasPrefixAndNumber(name, "ttyS")) {
            std::error_code sec;
            // An error while checking counts as absent, so the node is left out.
            if (fs::exists(fs::path(sysDir) / name / "device", sec)) found.push_back(name);
        }
    }
    std::sort(found.begin(), found.end(), portLess);

    std::vector<SerialPortEntry> ports;
    for (const std::string& name : found) {
        auto n = names.find(name);
        ports.push_back({(fs::path(devDir) / name).string(), n != names.end() ? n->second : std::string()});
    }
    return ports;
}

}  // namespace korvel
