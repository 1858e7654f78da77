// There are no version resources here: the program's own file answers with
// the values that the Windows build compiles into its resource.
#include "app/version_info.h"

#include "app/program_path.h"
#include "app/version_defs.h"

#include <utility>

namespace korvel {

namespace {

// Language in the high 16 bits and code page in the low: 0x0409 and 0x04B0 give 0x040904B0, the
// layout the constructor's key uses.
constexpr uint32_t kBuiltInKey = (KORVEL_VERSION_LANGUAGE << 16) | KORVEL_VERSION_CODEPAGE;

// The names of a Windows string table; an empty value reads the same as an absent name.
const std::pair<const char*, const char*> kStrings[] = {
    {"Comments", ""},
    {"CompanyName", KORVEL_COMPANY_NAME},
    {"FileDescription", KORVEL_FILE_DESCRIPTION},
    {"FileVersion", KORVEL_VERSION_TEXT},
    {"InternalName", KORVEL_INTERNAL_NAME},
    {"LegalCopyright", KORVEL_LEGAL_COPYRIGHT},
    {"LegalTrademarks", ""},
    {"OriginalFilename", KORVEL_ORIGINAL_FILENAME},
    {"PrivateBuild", ""},
    {"ProductName", KORVEL_PRODUCT_NAME},
    {"ProductVersion", KORVEL_VERSION_TEXT},
    {"SpecialBuild", ""},
};

}  // namespace

VersionInfo::VersionInfo(const char* path, uint32_t key) : key_(key) {
    // Present only for the program's own file, given as null or as exactly its path. Any other
    // path, or any path when the program path is unknown, reads as a file without a resource.
    present_ = path == nullptr || (!programFilePath().empty() && programFilePath() == path);
    // A key given by the caller is kept, and then versionString answers only when it equals
    // kBuiltInKey.
    if (present_ && key_ == 0) {
        key_ = kBuiltInKey;
    }
}

std::string VersionInfo::versionString(const std::string& name) const {
    // Any other key finds no table, as when a resource lacks that translation.
    if (!present_ || key_ != kBuiltInKey) {
        return {};
    }
    for (const auto& [n, value] : kStrings) {
        if (name == n) {
            return value;
        }
    }
    return {};
}

std::optional<FixedVersion> VersionInfo::fixedVersion() const {
    if (!present_) {
        return std::nullopt;
    }
    FixedVersion v;
    // Major and minor fill the halves of MS, patch and rev those of LS, the layout
    // formatVersionText splits again.
    v.fileVersionMS = (uint32_t{KORVEL_VERSION_MAJOR} << 16) | KORVEL_VERSION_MINOR;
    v.fileVersionLS = (uint32_t{KORVEL_VERSION_PATCH} << 16) | KORVEL_VERSION_REV;
    v.flagsMask = KORVEL_VERSION_FLAGS_MASK;
    v.flags = KORVEL_VERSION_FLAGS;
    return v;
}

}  // namespace korvel
