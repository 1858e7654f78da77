/*
 * Opens a pseudo-terminal, looks up its terminal side's path, optionally puts that side in raw
 * mode and marks both descriptors close-on-exec; the terminal side is then closed unless KeepOpen
 * was asked for.
 */
#include "common/pty_opener.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::tools {

bool openPty(Pty& out, std::optional<RawMode> terminalMode, TerminalSide side) {
    int master = -1;
    int terminal = -1;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return false;
    char path[256];
    // ttyname_r returns its error rather than setting errno, so it is copied into errno for the
    // caller.
    const int nameError = ttyname_r(terminal, path, sizeof path);  // an error number, errno untouched
    if (nameError != 0) errno = nameError;
    // The chain stops at the first failing step, so errno is the one that step left.
    const bool ok = nameError == 0 && (!terminalMode || setRawTty(terminal, *terminalMode)) &&
                    fcntl(master, F_SETFD, FD_CLOEXEC) == 0 && fcntl(terminal, F_SETFD, FD_CLOEXEC) == 0;
    // With Close the terminal side goes even on success, leaving out.terminal at -1; on failure
    // the master is closed as well.
    if (!ok || side == TerminalSide::Close) {
        const int e = errno;  // closing must not hide why
        close(terminal);
        terminal = -1;
        errno = e;
    }
    if (!ok) {
        close(master);
        return false;
    }
    out.master = master;
    out.path = path;
    out.terminal = terminal;
    return true;
}

}  // namespace korvel::tools
