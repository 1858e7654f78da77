#include "common/pty_opener.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::tools {

bool openPty(Pty& out, std::optional<RawMode> terminalMode) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    char path[256];
    const int nameError = ttyname_r(slave, path, sizeof path);  // an error number, errno untouched
    if (nameError != 0) errno = nameError;
    const bool ok = nameError == 0 && (!terminalMode || setRawTty(slave, *terminalMode)) &&
                    fcntl(master, F_SETFD, FD_CLOEXEC) == 0;
    const int e = errno;  // closing must not hide why
    close(slave);
    if (!ok) {
        close(master);
        errno = e;
        return false;
    }
    out.master = master;
    out.path = path;
    return true;
}

}  // namespace korvel::tools
