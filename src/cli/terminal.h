// What the command line needs of the terminal and the device files.
#pragma once

#include <cstdint>
#include <string>

#include "cli/interrupt.h"

namespace korvel::cli {

// Whether stderr is a terminal on which the status line can be redrawn in
// place (Windows: a console that takes escape sequences, which this call
// switches on).
bool stderrIsTerminal();
// Whether that terminal shows colours.
bool stderrShowsColour();

// Whether this user may open the device for reading and writing (Windows:
// true, as it cannot be told without opening the port).
bool mayOpenDevice(const std::string& path);
// The group that owns the device, "" when it cannot be told.
std::string deviceGroup(const std::string& path);
// Why a serial device could not be opened, for the user: what the OS said
// and what to do about it. code and text: the OS's error.
std::string portOpenAdvice(const std::string& device, uint32_t code, const std::string& text);
// "" for a regular file (or one that does not exist); else what the path is
// ("a FIFO", "a directory", ...), so that it is refused before it is read.
std::string nonRegularFileKind(const std::string& path);

}  // namespace korvel::cli
