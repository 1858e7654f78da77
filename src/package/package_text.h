// The texts built from a package: version text, component names and lines,
// the summary with its family banner and the user's instructions. Plain
// strings; whoever shows them decides where they go.
#pragma once

#include <cstdint>
#include <string>

#include "package/update_package.h"

namespace korvel {

// "v%2X.%02X" for major 0x10 and above, " v%X.%02X" below: always 6 characters.
std::string formatVersion(uint16_t version);
// "( ... )" description by kind and generation (older: minimumBios 0x0100..0x01FF).
std::string componentDescription(uint8_t kind, uint16_t minimumBios);
// 16 characters, space-padded on the right; 16 spaces for an unknown kind.
std::string componentProgramName(uint8_t kind);

// One component line with its line end, empty when size is 0: with
// verboseLevel not 0 the version, the minimum BIOS and the size in kB, else
// the version and the description.
std::string componentLine(int verboseLevel, const char* label, uint16_t version, uint16_t minimumBios,
                          uint32_t size, uint8_t kind);
// The same with the fields of the kind's descriptor in the package header.
std::string componentLineFromPackage(int verboseLevel, const UpdatePackage& pkg, const char* label, uint8_t kind);
// The same with the fields of a 32-byte descriptor (the device's report).
std::string componentLineFromDescriptor(int verboseLevel, const char* label,
                                        const uint8_t descriptor[kDescriptorSize], uint8_t kind);

// Banner (with its line end) and instruction text of a family.
const char* familyBanner(PackageFamily family);
const char* familyInstructions(PackageFamily family);

// "{Bw}", the banner, "includes:", the component lines and the instructions.
std::string packageSummary(int verboseLevel, const UpdatePackage& pkg);

// What the load job shows when no package could be loaded.
inline constexpr const char* kNoUpdateDataText = "\r\n\r\n\r\n\r\n\r\n                       NO UPDATE DATA PRESENT!";

}  // namespace korvel
