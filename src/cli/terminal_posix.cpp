/*
 * Answers the command line's questions about stderr and device files on POSIX systems, using
 * isatty, getenv, access, stat and the group database. portOpenAdvice builds on deviceGroup to
 * tell the user which group to join when a port is refused.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/terminal.h"

namespace korvel::cli {

bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

bool stderrShowsColour() {
    if (!stderrIsTerminal()) return false;
    const char* term = std::getenv("TERM");
    // Colour needs TERM to be set, non-empty and not "dumb".
    return term && *term && std::strcmp(term, "dumb") != 0;
}

bool mayOpenDevice(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

std::string deviceGroup(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    char buf[4096];
    struct group g {};
    struct group* found = nullptr;
    // A failed stat, a gid with no group entry, or an entry too large for the 4096-byte buffer all
    // give "".
    if (getgrgid_r(st.st_gid, &g, buf, sizeof buf, &found) != 0 || !found || !found->gr_name) return "";
    return found->gr_name;
}

std::string portOpenAdvice(const std::string& device, uint32_t code, const std::string& text) {
    const std::string port = "port '" + device + "'";
    switch (static_cast<int>(code)) {
        case EBUSY:
            return port + " is in use by another program";
        case EACCES:
        case EPERM: {
            std::string group = deviceGroup(device);
            // Unknown or root ownership falls back to dialout as the group to suggest.
            if (group.empty() || group == "root") group = "dialout";
            return port + ": " + text + "; join the group '" + group + "' that owns it (sudo usermod -aG " +
                   group + " $USER, then log in again)";
        }
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return port + ": " + text + " (korvelupdate --list-ports shows the ports there are)";
        default:
            return port + ": " + text;
    }
}

std::string nonRegularFileKind(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed counts as regular, so a missing file is left for the open to
    // report. stat follows symbolic links, so a link to a FIFO is reported as a FIFO.
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

}  // namespace korvel::cli
