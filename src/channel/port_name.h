// What a port name is, for every part of the program that reads or makes
// one: the channel (serial port or TCP address?), the port list (which port
// does a registry value or a friendly name stand for?) and the "c" option (a
// bare number). Any name that is not a COM name is a TCP address.
//
// A COM port name is "COM" in any letter case followed by one to three
// decimal digits and nothing else. It names a port when its number lies in
// 1..kMaxComPort, the numbers the system gives serial ports; COM0 and
// COM257 to COM999 are still COM names (so the channel treats them as serial
// ports, which it then cannot open) but name no port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr int kMaxComPort = 256;

// The number of a COM port name (0..999), else -1.
int comNameNumber(std::string_view name);

// Whether n is the number of a port: 1..kMaxComPort.
constexpr bool isComPortNumber(long long n) { return n >= 1 && n <= kMaxComPort; }

// "COM" followed by n in decimal.
std::string comName(int n);

// A port name may carry a label for the user before an '@' ("desk@COM3"):
// the part after the last '@', or the whole name without one.
std::string_view withoutLabel(std::string_view name);

// The port of a TCP address that names none.
inline constexpr uint16_t kDefaultTcpPort = 2101;

// The text of a TCP address, without a lookup: after the label, the host up
// to the first ':' and an optional port 1..65535 after it (0 when the name
// gives none, or only the ':'). False when the part from the ':' on is
// longer than 6 characters or its number lies outside 1..65535.
bool parseTcpAddress(std::string_view name, std::string* host, uint16_t* port);

}  // namespace korvel
