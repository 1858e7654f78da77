#include "cli/port_listing.h"
#include "ports/port_list.h"

namespace korvel::cli {

const char* const kNoPortsFound = "no serial ports found";
const char* const kPortFormsHelp =
    "the port: COMn, a number 1..256 for COMn, or a TCP\n"
    "                 address host[:port] (default port 2101); default COM1\n";
const char* const kListPortsHelp = "list the serial ports with the names the system gives them\n";

std::vector<PortRow> serialPortRows() {
    // The list the dialog's drop-down shows. Whether a port is in use is only
    // found by opening it, which would raise its control lines: not done here.
    const PortList& list = PortList::instance();
    std::vector<PortRow> rows;
    for (size_t i = 0; i < list.count(); ++i) {
        const std::string& com = list.comName(i);
        std::string friendly = list.friendlyName(i).value_or("");
        if (friendly == com) friendly.clear();
        rows.push_back({com, "", friendly});
    }
    return rows;
}

}  // namespace korvel::cli
