/*
 * Opens the settings file as text while other processes are kept from writing to it.
 */
#include <share.h>

#include <cstdio>
#include <string>

namespace korvel {

std::FILE* openTextDenyWriters(const std::string& path) {
    return _fsopen(path.c_str(), "rt", _SH_DENYWR);
}

}  // namespace korvel
