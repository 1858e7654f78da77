#include <unistd.h>

#include <climits>
#include <string>

namespace korvel {

bool queryProgramFilePath(std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may mean a cut-off path; better none than a wrong one.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return false;
    }
    path.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace korvel
