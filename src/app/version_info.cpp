/*
 * Turns a VersionInfo into the About box lines. The version text uses the major and minor halves
 * and the low half of the second word, and marks a debug build.
 */
#include "app/version_info.h"

#include <cstdio>

namespace korvel {

std::string formatVersionText(uint32_t fileVersionMS, uint32_t fileVersionLS, uint32_t flags, uint32_t flagsMask) {
    char text[64];
    // For example, MS 0x00020003, LS 0x0001002A, flags 1 and mask 0x3F give " v2.3-dbg  (Rev 42)".
    // The high half of LS is not shown.
    std::snprintf(text, sizeof text, " v%u.%u%s  (Rev %u)", static_cast<unsigned>(fileVersionMS >> 16),
                  static_cast<unsigned>(fileVersionMS & 0xFFFF), (flags & flagsMask & 0x1) ? "-dbg" : "",
                  static_cast<unsigned>(fileVersionLS & 0xFFFF));
    return text;
}

std::string VersionInfo::versionText() const {
    auto fixed = fixedVersion();
    if (!fixed) {
        return {};
    }
    return formatVersionText(fixed->fileVersionMS, fixed->fileVersionLS, fixed->flags, fixed->flagsMask);
}

std::string productLine(const VersionInfo& info) {
    return info.versionString("ProductName") + " " + info.versionText();
}

std::string legalLine(const VersionInfo& info) {
    return info.versionString("LegalCopyright") + " " + info.versionString("CompanyName");
}

}  // namespace korvel
