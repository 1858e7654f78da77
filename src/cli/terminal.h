// What the command line needs of the terminal, the process's signals and
// the device files.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::cli {

// Ctrl-C, SIGTERM and SIGHUP are noted (see interruptSignal) instead of
// ending the program; a second one of the same kind ends it at once.
void installSignalHandlers();
// The signal that asked the program to stop, or 0.
int interruptSignal();
// Whether stderr is a terminal.
bool stderrIsTerminal();

// Whether this user may open the device for reading and writing.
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
