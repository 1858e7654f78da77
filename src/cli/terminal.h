// What the command line needs of the terminal and the process's signals.
#pragma once

namespace korvel::cli {

// Ctrl-C and SIGTERM are noted (see interruptSignal) instead of ending the
// program; a second Ctrl-C ends it at once.
void installSignalHandlers();
// The signal that asked the program to stop, or 0.
int interruptSignal();
// Whether stderr is a terminal.
bool stderrIsTerminal();

}  // namespace korvel::cli
