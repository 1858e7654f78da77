// File access for the package reader on POSIX systems: a plain read open
// (there is no portable way to deny other writers).
#include <sys/stat.h>

#include "package/update_package.h"

namespace korvel {

std::FILE* openPackageFile(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::fopen(path.c_str(), "rb");
}

int64_t fileModificationTime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

bool seekFile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t fileLength(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(::ftello(file));
}

}  // namespace korvel
