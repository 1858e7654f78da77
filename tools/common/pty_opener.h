// Pseudo-terminals for standing in for a serial port: another program (or
// the channel under test) opens the terminal side by its path, this process
// holds the master.
#pragma once

#include <optional>
#include <string>

#include "common/raw_tty.h"

namespace korvel::tools {

struct Pty {
    int master = -1;    // close-on-exec, blocking
    std::string path;   // the terminal side, e.g. /dev/pts/7
    int terminal = -1;  // the terminal side, when kept open
};

enum class TerminalSide {
    // Closed after set-up: the master reports a hang-up (and reads fail with
    // EIO) until somebody opens path, so its user's coming and going shows.
    Close,
    // Kept open (close-on-exec) in Pty::terminal: the master reads and writes
    // normally before anybody else has opened path.
    KeepOpen,
};

// Opens a new pseudo-terminal and sets its terminal side to terminalMode
// (when given). False with errno from the failing call; nothing stays open
// then.
bool openPty(Pty& out, std::optional<RawMode> terminalMode = std::nullopt, TerminalSide side = TerminalSide::Close);

}  // namespace korvel::tools
