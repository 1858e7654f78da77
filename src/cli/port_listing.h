// The serial ports this system has, as --list-ports shows them, and the
// port forms the system knows, for --help.
#pragma once

#include <string>
#include <vector>

namespace korvel::cli {

struct PortRow {
    std::string port;         // what -c takes: /dev/ttyUSB0, COM3
    std::string access;       // whether this user may open it; "" where the system cannot tell without opening it
    std::string description;  // the name the system gives the port, or ""
};

std::vector<PortRow> serialPortRows();

// Why the list is empty, for the user.
extern const char* const kNoPortsFound;
// For --help: the lines after "  -c=PORT        ", and the text after "  --list-ports   ".
extern const char* const kPortFormsHelp;
extern const char* const kListPortsHelp;

}  // namespace korvel::cli
