/*
 * Builds the --list-ports rows from the system's serial port list and records for each device
 * whether this user may open it. It also supplies this system's help texts and the message shown
 * when no ports are found.
 */
#include "cli/port_listing.h"
#include "cli/terminal.h"
#include "ports/port_list_linux.h"

namespace korvel::cli {

const char* const kNoPortsFound = "no serial ports found (ttyS*, ttyUSB*, ttyACM*)";
const char* const kPortFormsHelp =
    "the port: a device such as /dev/ttyUSB0, COMn for\n"
    "                 /dev/ttyS(n-1), a number 1..256 for COMn, or a TCP\n"
    "                 address host[:port] (default port 2101); default COM1\n";
const char* const kListPortsHelp = "list the serial ports and whether you may open them\n";

std::vector<PortRow> serialPortRows() {
    std::vector<PortRow> rows;
    for (const SerialPortEntry& p : listSerialPorts()) {
        // Whether this user may open each port, so a missing group shows before an update fails.
        std::string access = "usable";
        if (!mayOpenDevice(p.device)) {
            const std::string group = deviceGroup(p.device);
            // A port that cannot be opened names its owning group when one is known, so the user
            // can see which group to join.
            access = group.empty() ? "no access" : "no access (group " + group + ")";
        }
        rows.push_back({p.device, access, p.friendlyName});
    }
    return rows;
}

}  // namespace korvel::cli
