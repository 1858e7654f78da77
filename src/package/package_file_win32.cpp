// File access for the package reader on Windows: the package is opened with
// other writers denied, so it cannot change while it is being read.
#include <windows.h>
#include <share.h>
#include <sys/stat.h>

#include "package/update_package.h"

namespace korvel {
namespace {

// UTF-8 to UTF-16; empty when the text is not valid UTF-8.
std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

std::FILE* openPackageFile(const std::string& path) {
    if (path.empty()) return nullptr;
    const std::wstring w = widen(path);
    if (!w.empty()) return _wfsopen(w.c_str(), L"rb", _SH_DENYWR);
    return _fsopen(path.c_str(), "rb", _SH_DENYWR);  // not UTF-8: the ANSI code page
}

int64_t fileModificationTime(const std::string& path) {
    if (path.empty()) return 0;
    struct _stat64 st {};
    const std::wstring w = widen(path);
    const int rc = w.empty() ? _stat64(path.c_str(), &st) : _wstat64(w.c_str(), &st);
    return rc == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

bool seekFile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

int64_t fileLength(std::FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(_ftelli64(file));
}

}  // namespace korvel
