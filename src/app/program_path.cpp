#include "app/program_path.h"

#include <mutex>

namespace korvel {

// The module file name from the system; false when it could not be had
// (program_path_posix.cpp / program_path_win32.cpp).
bool queryProgramFilePath(std::string& path);

std::string programFilePath() {
    // The user-interface thread and the worker may both ask first.
    static std::mutex lock;
    static std::string cached;
    std::lock_guard<std::mutex> guard(lock);
    if (cached.empty()) {
        std::string path;
        if (queryProgramFilePath(path)) {
            cached = path;
        }
    }
    return cached;
}

}  // namespace korvel
