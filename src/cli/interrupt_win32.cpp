#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "cli/interrupt.h"

namespace korvel::cli {
namespace {

std::atomic<int> signalled{0};
// Which kinds of request have come (bit per control type), so that a second
// one of the same kind is left to the system, which ends the program.
std::atomic<unsigned> seen{0};
// Set once the program is ending; a closing console waits for it.
HANDLE ending = nullptr;

void noteEnding() {
    if (ending) SetEvent(ending);
}

// Runs on a thread of its own that the system starts for each request.
BOOL WINAPI onConsoleControl(DWORD type) {
    int sig = 0;
    switch (type) {
        case CTRL_C_EVENT: sig = SIGINT; break;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: sig = SIGTERM; break;
        default: return FALSE;
    }
    const unsigned bit = 1u << type;
    if (seen.fetch_or(bit) & bit) return FALSE;
    signalled.store(sig);
    if (type == CTRL_CLOSE_EVENT && ending) {
        // The system ends the process as soon as this returns (and some
        // seconds later in any case): hold it here while the update stops
        // and the port is closed.
        WaitForSingleObject(ending, 10000);
    }
    return TRUE;
}

}  // namespace

const char* const kInterruptHelp =
    "Ctrl-C, Ctrl-Break and closing\nthe console window stop an update cleanly and close the port.\n";

void installSignalHandlers() {
    if (!ending) {
        ending = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atexit(noteEnding);
    }
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int interruptSignal() { return signalled.load(); }

}  // namespace korvel::cli
