// Pseudo-terminals for standing in for a serial port: another program (or
// the channel under test) opens the terminal side by its path, this process
// holds the master.
#pragma once

#include <optional>
#include <string>

#include "common/raw_tty.h"

namespace korvel::tools {

struct Pty {
    int master = -1;   // close-on-exec, blocking
    std::string path;  // the terminal side, e.g. /dev/pts/7
};

// Opens a new pseudo-terminal. The terminal side is opened only to be set to
// terminalMode (when given) and closed again, so that the master reports a
// hang-up until somebody opens path. False with errno from the failing call;
// nothing stays open then.
bool openPty(Pty& out, std::optional<RawMode> terminalMode = std::nullopt);

}  // namespace korvel::tools
