#include <cstdio>
#include <string>

namespace korvel {

// POSIX has no share modes; the file is only read, never locked.
std::FILE* openTextDenyWriters(const std::string& path) {
    return std::fopen(path.c_str(), "r");
}

}  // namespace korvel
