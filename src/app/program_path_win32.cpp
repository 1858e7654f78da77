#include <windows.h>

#include <string>

namespace korvel {

bool queryProgramFilePath(std::string& path) {
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A full buffer means the path was cut off (and may lack its terminator).
    if (n == 0 || n >= MAX_PATH) {
        return false;
    }
    path.assign(buffer, n);
    return true;
}

}  // namespace korvel
