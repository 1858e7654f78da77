/*
 * Builds the texts shown for an update package: six-character version strings, descriptions and
 * names by kind, one line per component, and the summary. The summary joins the family banner, the
 * component lines and the family's instructions. componentLineFromPackage and
 * componentLineFromDescriptor both feed componentLine, so header and device-report descriptors are
 * printed alike. A component of size 0 contributes no line. Whether a program is of the older
 * generation is judged from its minimum BIOS, and it changes only the description's wording.
 */
#include "package/package_text.h"

#include <cstdarg>
#include <cstdio>

namespace korvel {
namespace {

// printf-style formatting into a std::string. A first vsnprintf measures the length and a second
// one writes into a string of exactly that size. A failing or empty format yields an empty string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring call consumes its va_list, so it works on a copy and leaves args intact for
    // the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // Size + 1 lets vsnprintf put its terminating null in the byte the string keeps after its
        // last character; with only size, the last character would be cut off.
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

// This range is the one classifyFamily also uses to tell an older TQD program apart.
bool olderGeneration(uint16_t minimumBios) { return minimumBios >= 0x0100 && minimumBios <= 0x01FF; }

const char* const kTextA =
    "\r\n"
    "\r\n"
    "  To perform the update, please follow these steps:\r\n"
    "\r\n"
    "- Connect your serial cable to the 'CLOCK/PC' connector at the\r\n"
    "  Club Station (avoid to use the second 9pin connector)\r\n"
    "\r\n"
    "- Power up the KORVEL Halden Club Station (ZMS) and place the\r\n"
    "  security token in the Halden Club Station\r\n"
    "\r\n"
    "- Press Update\r\n"
    "\r\n";

const char* const kTextB =
    "\r\n"
    "\r\n"
    "  To perform the update, please follow these steps:\r\n"
    "\r\n"
    "- Power up the KORVEL Halden Club Station and place the\r\n"
    "  security token in the Halden Club Station\r\n"
    "\r\n"
    "- Disconnect the cable to the KORVEL Base station\r\n"
    "\r\n"
    "- Press Update\r\n"
    "\r\n"
    "- When instructed below with the flashing status bar connect\r\n"
    "  the KORVEL Orbis Loft Clock (TQD)\r\n";

const char* const kTextC =
    "\r\n"
    "\r\n"
    "  To perform the update, please follow these steps:\r\n"
    "\r\n"
    "- Switch off the KORVEL Tavina Loft Clock (TQD)\r\n"
    "\r\n"
    "- Connect your serial cable to the side of the Loft Clock (TQD)\r\n"
    "\r\n"
    "- Press Update\r\n"
    "\r\n"
    "- When instructed below with the flashing status bar\r\n"
    "  switch on your KORVEL Tavina Loft Clock (TQD)\r\n";

const char* const kTextD =
    "\r\n"
    "  To perform the update, please follow these steps:\r\n"
    "\r\n"
    "\r\n"
    "- Connect KORVEL ZMS or KORVEL TQD to the PC. Don't connect power yet.\r\n"
    "\r\n"
    "- Press Update\r\n"
    "\r\n"
    "- Power up the KORVEL device connected to the PC (within 10 seconds).\r\n"
    "\r\n"
    "- A flashing status bar will ask you to connect KORVEL TQD to \r\n"
    "  KORVEL ZMS as soon as PC to ZMS communication is established.\r\n";

}  // namespace

std::string formatVersion(uint16_t version) {
    char text[16];
    const unsigned major = version >> 8, minor = version & 0xFF;
    // Example: 0x1203 gives "v12.03", and 0x0305 gives " v3.05", where the leading space keeps
    // both six characters wide. Both parts are hex, so 0x0A10 shows as " vA.10".
    std::snprintf(text, sizeof text, major >= 0x10 ? "v%2X.%02X" : " v%X.%02X", major, minor);
    return text;
}

std::string componentDescription(uint8_t kind, uint16_t minimumBios) {
    const bool older = olderGeneration(minimumBios);
    switch (kind) {
    // Only these two pairs of kinds change their wording with the generation; the BIOS and ZMS
    // texts do not.
    case 1: case 3: return older ? "( pocket module firmware )" : "( KORVEL Orbis data module )";
    case 2: case 4: return older ? "( base station firmware )" : "( KORVEL Orbis user interface )";
    case 5: return "( data module BIOS )";
    case 6: return "( base station BIOS )";
    case 7: return "( Halden Club Station )";
    default: return std::string();
    }
}

std::string componentProgramName(uint8_t kind) {
    switch (kind) {
    case 1: return "WEX Program (v1)";
    case 2: return "TQD Program (v1)";
    case 3: return "WEX Program (v2)";
    case 4: return "TQD Program (v2)";
    case 5: return "WEX BIOS        ";
    case 6: return "TQD BIOS        ";
    case 7: return "ZMS Program     ";
    // Sixteen spaces keep an unknown kind aligned with the padded names above.
    default: return std::string(16, ' ');
    }
}

std::string componentLine(int verboseLevel, const char* label, uint16_t version, uint16_t minimumBios,
                          uint32_t size, uint8_t kind) {
    if (size == 0) return std::string();
    if (verboseLevel != 0) {
        // Example: a size of 40960 bytes prints as "  40.0 kB".
        return format("%s  %s    min. BIOS %s  %6.1f kB\r\n", label, formatVersion(version).c_str(),
                      formatVersion(minimumBios).c_str(), static_cast<double>(size) / 1024.0);
    }
    return format("%s  %s  %s\r\n", label, formatVersion(version).c_str(),
                  componentDescription(kind, minimumBios).c_str());
}

std::string componentLineFromDescriptor(int verboseLevel, const char* label,
                                        const uint8_t descriptor[kDescriptorSize], uint8_t kind) {
    ComponentDescriptor d;
    // Copying into a ComponentDescriptor lets the device's report be read through the same
    // big-endian field accessors as the package header.
    for (uint32_t i = 0; i < kDescriptorSize; ++i) d.bytes[i] = descriptor[i];
    return componentLine(verboseLevel, label, d.version(), d.minimumBios(), d.sizeBytes(), kind);
}

std::string componentLineFromPackage(int verboseLevel, const UpdatePackage& pkg, const char* label, uint8_t kind) {
    const ComponentDescriptor d = pkg.descriptor(static_cast<ComponentKind>(kind));
    return componentLine(verboseLevel, label, d.version(), d.minimumBios(), d.sizeBytes(), kind);
}

const char* familyBanner(PackageFamily family) {
    switch (family) {
    case PackageFamily::OrbisClock: return "                  K O R V E L   ORBIS   U P D A T E\r\n";
    case PackageFamily::ClubStation: return "               K O R V E L   CLUB STATION    U P D A T E\r\n";
    case PackageFamily::TavinaClock: return "               K O R V E L   TAVINA   U P D A T E\r\n";
    default: return "                      K O R V E L   U P D A T E\r\n";
    }
}

const char* familyInstructions(PackageFamily family) {
    switch (family) {
    case PackageFamily::ClubStation:
    // The club station alone and the club station with the Orbis clock share one instruction text.
    case PackageFamily::ClubStationAndOrbis: return kTextA;
    case PackageFamily::OrbisClock: return kTextB;
    case PackageFamily::TavinaClock: return kTextC;
    default: return kTextD;
    }
}

std::string packageSummary(int verboseLevel, const UpdatePackage& pkg) {
    std::string text = "{Bw}\r\n";
    text += familyBanner(pkg.family);
    text += "includes:\r\n";
    // Only the version-2 kinds are listed. Their descriptors sit at the same offsets as the
    // version-1 kinds, so each line covers both.
    text += componentLineFromPackage(verboseLevel, pkg, "  TQD App: ", TqdProgramV2);
    text += componentLineFromPackage(verboseLevel, pkg, "  WEX App: ", WexProgramV2);
    // BIOS lines appear only in the layouts that have BIOS regions, and the ZMS line only at 320
    // blocks.
    if (pkg.blockCount >= 256) {
        text += componentLineFromPackage(verboseLevel, pkg, "  TQD BIOS:", TqdBios);
        text += componentLineFromPackage(verboseLevel, pkg, "  WEX BIOS:", WexBios);
    }
    if (pkg.blockCount >= 320) text += componentLineFromPackage(verboseLevel, pkg, "  ZMS App: ", ZmsProgram);
    text += familyInstructions(pkg.family);
    return text;
}

}  // namespace korvel
