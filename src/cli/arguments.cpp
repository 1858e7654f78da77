/*
 * Builds the user-facing texts of the command line. checkArguments returns a message for misused
 * arguments, or an empty string when they are fine. describePort tells how a port name will be
 * taken, and packageLoadFailure explains a failed package load from the file's presence, size and
 * layout.
 */
#include "cli/arguments.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "channel/channel.h"
#include "channel/port_io.h"
#include "package/update_package.h"

namespace korvel::cli {

namespace {

constexpr const char* kLongOptionNames[] = {"list-ports", "summary", "repeat", "version", "help"};

}  // namespace

std::string checkArguments(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    for (const std::string& a : args) {
        if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
            // The name is the text between the dash and any '=': "-repeat=3" gives "repeat".
            const std::string name = a.substr(1, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 1);
            for (const char* longName : kLongOptionNames) {
                if (name == longName) {
                    // Prefixing one more dash to a gives the suggested form, as in "-summary"
                    // becoming "--summary".
                    return "'" + a + "' is not an option; this program's own options take two dashes: '-" + a + "'";
                }
            }
            if (a == "-c") {
                return "'-c' takes its port after '=', as in -c=/dev/ttyUSB0 or -c=COM1; "
                       "a port after a blank would be taken for the package file";
            }
        } else if (a.empty() || a[0] != '-') {
            files.push_back(a);
        }
    }
    if (files.size() > 1) {
        std::string list;
        for (const std::string& f : files) list += (list.empty() ? "'" : ", '") + f + "'";
        return "more than one package file: " + list;
    }
    return "";
}

std::string describePort(const std::string& portName) {
    std::string device;
    if (serialDevicePath(portName, &device)) {
        if (device.empty()) return "port " + portName + " (no such serial port)";
        // Windows opens COMn as \\.\COMn: nothing the user needs to see.
        if (device == portName || device == "\\\\.\\" + portName) return "port " + portName;
        return "port " + portName + " (" + device + ")";
    }
    std::string host;
    uint16_t port = 0;
    if (!ChannelBase::parseSocketAddress(portName.c_str(), &host, &port)) return "port " + portName + " (TCP, not a valid address)";
    // A name that gives no port shows 2101, the default TCP port.
    return "port " + host + ":" + std::to_string(port ? port : 2101) + " (TCP)";
}

std::string packageLoadFailure(const std::string& packageFile, const std::vector<std::string>& unusedNames,
                               bool programCarriesOne) {
    namespace fs = std::filesystem;
    if (packageFile.empty()) {
        if (!unusedNames.empty()) {
            std::error_code ec;
            (void)fs::status(unusedNames.front(), ec);
            // Any error from querying the first unused name supplies the reason; otherwise a
            // generic text is used.
            const std::string why = ec ? ec.message() : "cannot be used";
            return "package file '" + unusedNames.front() + "': " + why;
        }
        if (programCarriesOne) return "the package inside the program file could not be read";
        return "the program file carries no package and no package file was named";
    }
    const std::string name = "package file '" + packageFile + "'";
    std::error_code ec;
    const uintmax_t size = fs::file_size(packageFile, ec);
    if (ec) return name + ": " + ec.message();
    std::FILE* f = openPackageFile(packageFile);
    if (!f) {
        // Reports the text of errno as left after the failed open.
        std::error_code oe(errno, std::generic_category());
        return name + ": " + oe.message();
    }
    std::fclose(f);
    if (size < 1024) return name + " has " + std::to_string(size) + " bytes, fewer than the 1024-byte header";
    // The area is capped at 328320 bytes, the size of 320 records of 1026 bytes, so any larger
    // file counts as 320 records.
    uintmax_t area = size - 1024;
    if (area > 328320) area = 328320;
    // Integer division ignores a trailing partial record: an area of 98500 bytes still gives 96
    // records (96 × 1026 = 98496).
    const uintmax_t records = area / 1026;
    if (area != 98304 && records != 96 && records != 256 && records != 320) {
        return name + " has " + std::to_string(size - 1024) +
               " bytes after the header: not 96 blocks of 1024 bytes nor 96, 256 or 320 records of 1026 bytes";
    }
    // The size matches a known layout, so the failure lies in the content.
    return name + " could not be read";
}

}  // namespace korvel::cli
