#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "cli/terminal.h"

namespace korvel::cli {
namespace {

std::atomic<int> signalled{0};

void onSignal(int sig) { signalled.store(sig); }

}  // namespace

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // A second Ctrl-C ends the program at once.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interruptSignal() { return signalled.load(); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

}  // namespace korvel::cli
