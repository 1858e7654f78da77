// The version resource of a program file: string values, the fixed version
// block and the version text of the About box.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct FixedVersion {
    uint32_t fileVersionMS = 0;
    uint32_t fileVersionLS = 0;
    uint32_t flagsMask = 0;
    uint32_t flags = 0;
};

// " v<major>.<minor>[-dbg]  (Rev <rev>)"; "-dbg" when the debug flag is set
// in both flags and mask.
std::string formatVersionText(uint32_t fileVersionMS, uint32_t fileVersionLS, uint32_t flags, uint32_t flagsMask);

class VersionInfo {
public:
    // path: the file to read, null for the program's own file. key: language
    // in the high 16 bits, code page in the low 16; 0 takes the first entry
    // of the file's translation table.
    explicit VersionInfo(const char* path = nullptr, uint32_t key = 0);

    VersionInfo(const VersionInfo&) = delete;
    VersionInfo& operator=(const VersionInfo&) = delete;

    // False when the file has no version resource or it could not be read.
    bool present() const { return present_; }
    uint32_t key() const { return key_; }

    // The string table value of name under key(); empty when absent.
    std::string versionString(const std::string& name) const;
    std::optional<FixedVersion> fixedVersion() const;
    // Empty when there is no fixed version block.
    std::string versionText() const;

private:
    std::vector<unsigned char> block_;
    bool present_ = false;
    uint32_t key_ = 0;
};

// The About box lines: product name and version text; legal notice and
// company. Both are a single space when the resource is missing.
std::string productLine(const VersionInfo& info);
std::string legalLine(const VersionInfo& info);

}  // namespace korvel
