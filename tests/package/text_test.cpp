/*
 * Checks the text a package produces: version strings, component names and descriptions, and the
 * summary made of a banner, component lines and device instructions. The Summary fixture writes
 * descriptors into a bare UpdatePackage with put and sets pkg->family from classifyFamily before
 * each packageSummary call, then compares the whole string. The four instruction texts are the
 * expected endings for the families that select them. Verbose output replaces each description
 * with the minimum BIOS and the size in kB.
 */
#include <cstring>

#include "package/package_text.h"
#include "package/update_package.h"
#include "package_fixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Expected ending of the Orbis summaries.
const char kTextB[] =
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

// Expected ending for club station packages, including one with a ZMS program and a TQD BIOS but
// no TQD program.
const char kTextA[] =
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

// Expected ending of the Tavina summary.
const char kTextC[] =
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

// Expected ending under the generic banner for a TQD program with a TQD BIOS; it starts with one
// CR LF, unlike the other three.
const char kTextD[] =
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

// Uses the same big-endian layout as the reader tests: version at bytes 0-1, BIOS at 4-5, size
// code at 8-9; other bytes keep their values.
void put(UpdatePackage& p, ComponentKind k, uint16_t version, uint16_t bios, uint16_t code) {
    uint8_t* d = p.header + descriptorOffset(k);
    d[0] = version >> 8, d[1] = version & 0xFF, d[4] = bios >> 8, d[5] = bios & 0xFF, d[8] = code >> 8,
    d[9] = code & 0xFF;
}

struct Summary : ::testing::Test {
    std::unique_ptr<UpdatePackage> pkg = std::make_unique<UpdatePackage>();
    std::string summary(int verbose) {
        // The family is recomputed from the current header and block count each time, so changes
        // made between calls in one test take effect.
        pkg->family = pkg->classifyFamily();
        return packageSummary(verbose, *pkg);
    }
    // TQD 71376 bytes, WEX 50000, TQD BIOS 20000, WEX BIOS 16384; ZMS erased.
    void orbis() {
        pkg->blockCount = 256;
        put(*pkg, TqdProgramV2, 0x0324, 0x0215, 4445);
        put(*pkg, WexProgramV2, 0x0324, 0x0215, 3109);
        put(*pkg, TqdBios, 0x0216, 0x0200, 1234);
        put(*pkg, WexBios, 0x0216, 0x0200, 1008);
        // Thirty-two 0xFF bytes at 0x3C0 form an erased descriptor; in 256 blocks it produces no
        // line.
        std::memset(pkg->header + 0x3C0, 0xFF, 32);
    }
};

}  // namespace

TEST(PackageText, VersionNamesDescriptions) {
    struct V { uint16_t v; const char* text; };
    // The major byte prints in hex without padding and the minor byte as two hex digits; a
    // one-digit major gets a leading space so widths match, e.g. 0x0324 gives " v3.24" and 0x1A05
    // gives "v1A.05".
    for (const V& c : {V{0x0324, " v3.24"}, V{0x1A05, "v1A.05"}, V{0xFFFF, "vFF.FF"}, V{0x0A00, " vA.00"},
                       V{0x1000, "v10.00"}, V{0x0000, " v0.00"}})
        EXPECT_EQ(formatVersion(c.v), c.text);
    struct D { uint8_t kind; uint16_t bios; const char* text; };
    // The minimum BIOS can change the text for one kind: kind 4 reads as base station firmware at
    // 0x0100 but as the Orbis user interface at 0x00FF. Kinds 0 and 8 give an empty string.
    for (const D& c : {D{1, 0x0150, "( pocket module firmware )"}, D{3, 0x0200, "( KORVEL Orbis data module )"},
                       D{2, 0x01FF, "( base station firmware )"}, D{4, 0x0100, "( base station firmware )"},
                       D{4, 0x00FF, "( KORVEL Orbis user interface )"}, D{5, 0x0150, "( data module BIOS )"},
                       D{6, 0, "( base station BIOS )"}, D{7, 0x0100, "( Halden Club Station )"}, D{0, 0, ""},
                       D{8, 0, ""}})
        EXPECT_EQ(componentDescription(c.kind, c.bios), c.text) << int(c.kind);
    // Names are padded to 16 characters, and kinds 0 and 8 give only blanks.
    const char* names[] = {"                ", "WEX Program (v1)", "TQD Program (v1)", "WEX Program (v2)",
                           "TQD Program (v2)", "WEX BIOS        ", "TQD BIOS        ", "ZMS Program     ",
                           "                "};
    for (uint8_t k = 0; k <= 8; ++k) EXPECT_EQ(componentProgramName(k), names[k]) << int(k);
}

TEST_F(Summary, OrbisPackagePlain) {
    orbis();
    EXPECT_EQ(summary(0), std::string("{Bw}\r\n"
                                      "                  K O R V E L   ORBIS   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD App:    v3.24  ( KORVEL Orbis user interface )\r\n"
                                      "  WEX App:    v3.24  ( KORVEL Orbis data module )\r\n"
                                      "  TQD BIOS:   v2.16  ( base station BIOS )\r\n"
                                      "  WEX BIOS:   v2.16  ( data module BIOS )\r\n") +
                              kTextB);
}

TEST_F(Summary, OrbisPackageVerbose) {
    orbis();
    // Sizes are bytes / 1024 to one decimal: 71376 gives 69.70, printed as 69.7, 50000 gives 48.8
    // and 16384 exactly 16.0.
    EXPECT_EQ(summary(1), std::string("{Bw}\r\n"
                                      "                  K O R V E L   ORBIS   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD App:    v3.24    min. BIOS  v2.15    69.7 kB\r\n"
                                      "  WEX App:    v3.24    min. BIOS  v2.15    48.8 kB\r\n"
                                      "  TQD BIOS:   v2.16    min. BIOS  v2.00    19.5 kB\r\n"
                                      "  WEX BIOS:   v2.16    min. BIOS  v2.00    16.0 kB\r\n") +
                              kTextB);
}

TEST_F(Summary, SmallPackageOmitsBiosAndZmsLines) {
    orbis();
    put(*pkg, ZmsProgram, 0x0110, 0x0100, 1000);
    // With 96 blocks the BIOS and ZMS descriptors are not counted, so only the two program lines
    // remain and the banner stays Orbis.
    pkg->blockCount = 96;
    // TQD program present with a newer BIOS; the BIOS descriptors are not counted.
    EXPECT_EQ(summary(0), std::string("{Bw}\r\n"
                                      "                  K O R V E L   ORBIS   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD App:    v3.24  ( KORVEL Orbis user interface )\r\n"
                                      "  WEX App:    v3.24  ( KORVEL Orbis data module )\r\n") +
                              kTextB);
}

TEST_F(Summary, FamiliesChooseBannerAndText) {
    // Club station with an erased ZMS-only neighbour set: erased descriptors
    // still print a line (size not zero), with vFF.FF.
    pkg->blockCount = 320;
    // 3734 * 16 + 256 = 60000 bytes.
    put(*pkg, ZmsProgram, 0x1A05, 0x0100, 3734);  // 60000 bytes
    // The erased WEX descriptor has code 0xFFFF, a nonzero size, so its line still prints as
    // vFF.FF; versions are right-aligned, so the wider text takes the space a one-digit major
    // leaves blank.
    std::memset(pkg->header + descriptorOffset(WexProgramV2), 0xFF, 32);
    EXPECT_EQ(summary(0), std::string("{Bw}\r\n"
                                      "               K O R V E L   CLUB STATION    U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  WEX App:   vFF.FF  ( KORVEL Orbis data module )\r\n"
                                      "  ZMS App:   v1A.05  ( Halden Club Station )\r\n") +
                              kTextA);

    // Clearing the header keeps the earlier ZMS and erased WEX descriptors out of the next case.
    std::memset(pkg->header, 0, kHeaderSize);
    pkg->blockCount = 256;
    // A minimum BIOS of 0x0150 on the TQD program selects the Tavina banner and kTextC.
    put(*pkg, TqdProgramV2, 0x0150, 0x0150, 4445);
    EXPECT_EQ(summary(0), std::string("{Bw}\r\n"
                                      "               K O R V E L   TAVINA   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD App:    v1.50  ( base station firmware )\r\n") +
                              kTextC);

    // Adding a TQD BIOS to the same program moves the summary to the generic banner and kTextD.
    put(*pkg, TqdBios, 0x0216, 0x0200, 1234);  // f = 5
    EXPECT_EQ(summary(1), std::string("{Bw}\r\n"
                                      "                      K O R V E L   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD App:    v1.50    min. BIOS  v1.50    69.7 kB\r\n"
                                      "  TQD BIOS:   v2.16    min. BIOS  v2.00    19.5 kB\r\n") +
                              kTextD);

    std::memset(pkg->header, 0, kHeaderSize);
    pkg->blockCount = 320;
    put(*pkg, ZmsProgram, 0x0110, 0x0100, 3734);
    put(*pkg, TqdBios, 0x0216, 0x0200, 1234);
    // A ZMS program with a TQD BIOS and no TQD program gives the generic banner but the club
    // station instructions.
    EXPECT_EQ(summary(0), std::string("{Bw}\r\n"
                                      "                      K O R V E L   U P D A T E\r\n"
                                      "includes:\r\n"
                                      "  TQD BIOS:   v2.16  ( base station BIOS )\r\n"
                                      "  ZMS App:    v1.10  ( Halden Club Station )\r\n") +
                              kTextA)
        << "club station and Orbis";
}

TEST_F(Summary, ComponentLineFromDescriptorSkipsZeroSize) {
    // Version 3.24, minimum BIOS 2.15 and size code 0, with the remaining bytes zero.
    uint8_t d[32] = {0x03, 0x24, 0, 0, 0x02, 0x15, 0, 0, 0, 0};
    // Size code 0 means zero bytes, and such a descriptor yields an empty line.
    EXPECT_EQ(componentLineFromDescriptor(0, "new state TQD App: ", d, 4), "");
    // 272 / 1024 = 0.27, printed as 0.3 kB; the prefix is kept as given and the fields follow at
    // fixed widths.
    d[9] = 1;  // 272 bytes
    EXPECT_EQ(componentLineFromDescriptor(1, "new state TQD App: ", d, 4),
              "new state TQD App:    v3.24    min. BIOS  v2.15     0.3 kB\r\n");
}
