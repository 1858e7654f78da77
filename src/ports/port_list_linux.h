// The serial ports of a Linux system: the device nodes of on-board, USB and
// CDC-ACM serial ports, each with the name the system gives it under
// /dev/serial/by-id when there is one.
#pragma once

#include <string>
#include <vector>

namespace korvel {

struct SerialPortEntry {
    std::string device;        // /dev/ttyUSB0
    std::string friendlyName;  // usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0, or empty
};

// ttyS*, ttyUSB* and ttyACM* nodes that exist under devDir, in name order
// (numbers compared as numbers). An on-board ttyS node is listed only when
// sysDir knows a device behind it, since the kernel makes those nodes for
// every possible port. Nothing is opened.
std::vector<SerialPortEntry> listSerialPorts(const std::string& devDir = "/dev",
                                             const std::string& sysDir = "/sys/class/tty");

}  // namespace korvel
