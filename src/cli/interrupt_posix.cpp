#include <signal.h>

#include <atomic>

#include "cli/interrupt.h"

namespace korvel::cli {
namespace {

std::atomic<int> signalled{0};

void onSignal(int sig) { signalled.store(sig); }

}  // namespace

const char* const kInterruptHelp = "Ctrl-C, SIGTERM and SIGHUP stop an update\ncleanly and close the port.\n";

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // A second signal of the same kind ends the program at once.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or ssh session: stop cleanly rather than die with the port held.
    sigaction(SIGHUP, &sa, nullptr);
}

int interruptSignal() { return signalled.load(); }

}  // namespace korvel::cli
