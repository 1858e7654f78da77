// Checks of the command line that the option parser does not make, and the
// texts that tell the user what the program is about to use.
#pragma once

#include <string>
#include <vector>

namespace korvel::cli {

// The first mistake among the arguments that are not "--" options, or "":
// a single-dash spelling of one of this program's long options, a bare
// "-c" (its value was written after a blank), more than one package file.
std::string checkArguments(const std::vector<std::string>& args);

// "port COM1 (/dev/ttyS0)", "port /dev/ttyUSB0", "port 10.0.0.5:2101 (TCP)".
std::string describePort(const std::string& portName);

// Why no package could be loaded. packageFile: the accepted package file
// ("" when none); unusedNames: the other non-option arguments (names that
// do not exist); programCarriesOne: the program file has an accepted block.
std::string packageLoadFailure(const std::string& packageFile, const std::vector<std::string>& unusedNames,
                               bool programCarriesOne);

}  // namespace korvel::cli
