/*
 * Reads a file's version resource through the Windows version API. The constructor copies the
 * whole block once and picks the string table key, and versionString and fixedVersion query that
 * copy. When the file has no resource or the read fails, present() stays false and both queries
 * return empty.
 */
#include "app/version_info.h"

#include "app/program_path.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace korvel {

VersionInfo::VersionInfo(const char* path, uint32_t key) : key_(key) {
    std::string file = path ? std::string(path) : programFilePath();
    if (file.empty()) {
        return;
    }
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    if (size == 0) {
        return;
    }
    block_.resize(size);
    if (!GetFileVersionInfoA(file.c_str(), 0, size, block_.data())) {
        // A failed read keeps no partial block or its memory.
        block_.clear();
        block_.shrink_to_fit();
        return;
    }
    present_ = true;
    if (key_ == 0) {
        void* data = nullptr;
        UINT length = 0;
        // Each translation entry is two WORDs, language then code page; the first becomes the key.
        // The length check guarantees one whole entry, and memcpy avoids an unaligned read.
        if (VerQueryValueA(block_.data(), "\\VarFileInfo\\Translation", &data, &length) && data && length >= 4) {
            WORD pair[2];
            std::memcpy(pair, data, sizeof pair);
            key_ = (static_cast<uint32_t>(pair[0]) << 16) | pair[1];
        } else {
            // With no translation table, the key falls back to US English with the Unicode code
            // page, the pair version_defs.h compiles into the resource.
            key_ = 0x040904B0;
        }
    }
}

std::string VersionInfo::versionString(const std::string& name) const {
    if (!present_) {
        return {};
    }
    char query[128];
    // The key is printed as eight hex digits: 0x040904B0 with "ProductName" gives
    // "\StringFileInfo\040904B0\ProductName".
    int n = std::snprintf(query, sizeof query, "\\StringFileInfo\\%08X\\%s", static_cast<unsigned>(key_), name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof query) {
        return {};  // a cut-off query would find some other value
    }
    void* data = nullptr;
    UINT length = 0;
    // The block is only read; the API merely lacks the const.
    void* block = const_cast<unsigned char*>(block_.data());
    if (!VerQueryValueA(block, query, &data, &length) || !data || length == 0) {
        return {};
    }
    const char* text = static_cast<const char*>(data);
    // The text is cut at the first NUL within length, so a missing terminator cannot carry the
    // read past the value.
    return std::string(text, strnlen(text, length));
}

std::optional<FixedVersion> VersionInfo::fixedVersion() const {
    if (!present_) {
        return std::nullopt;
    }
    void* data = nullptr;
    UINT length = 0;
    void* block = const_cast<unsigned char*>(block_.data());
    // The root query yields the fixed block, copied only when it is at least a whole
    // VS_FIXEDFILEINFO.
    if (!VerQueryValueA(block, "\\", &data, &length) || !data || length < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, data, sizeof info);
    FixedVersion v;
    v.fileVersionMS = info.dwFileVersionMS;
    v.fileVersionLS = info.dwFileVersionLS;
    v.flagsMask = info.dwFileFlagsMask;
    v.flags = info.dwFileFlags;
    return v;
}

}  // namespace korvel
