// Stopping on request: the keys and system requests that would end the
// program are noted instead, so that a running update stops cleanly and the
// port is closed before the program ends.
#pragma once

namespace korvel::cli {

// POSIX: Ctrl-C (SIGINT), SIGTERM and SIGHUP. Windows: the console's Ctrl-C,
// Ctrl-Break and the closing of its window. A second request of the same
// kind ends the program at once.
void installSignalHandlers();
// The signal (<csignal> number) that asked the program to stop, or 0.
// Windows: Ctrl-C is SIGINT; Ctrl-Break and a closed console, which ask the
// program to end, are SIGTERM.
int interruptSignal();

// For --help: the ways to stop an update, ending a sentence of the text.
extern const char* const kInterruptHelp;

}  // namespace korvel::cli
