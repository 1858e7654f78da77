/*
 * Tests that turn version data into text. formatVersionText builds the version text from the fixed
 * words and flags, VersionInfo reads the running program's version resource, and productLine and
 * legalLine combine its strings. Files without a resource must give absent data and blank lines
 * instead of failing.
 */
#include "app/program_path.h"
#include "app/version_info.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvel {
namespace {

TEST(VersionText, Formatting) {
    struct Case {
        uint32_t ms, ls, flags, mask;
        const char* text;
    };
    // Worked mapping: the high and low halves of ms give major and minor, so 0x0001000B gives
    // "1.11". The low half of ls gives the revision, so 0x012C gives "Rev 300", and its high half
    // is not shown. "-dbg" appears only when flag 0x1 is set and lies inside the mask.
    const Case cases[] = {
        {0x0001000B, 0x00000001, 0x0, 0x3F, " v1.11  (Rev 1)"},
        {0x0001000B, 0x00000001, 0x1, 0x3F, " v1.11-dbg  (Rev 1)"},
        {0x0001000B, 0x00000001, 0x1, 0x3E, " v1.11  (Rev 1)"},  // flag outside the mask
        {0x0001000B, 0x00000001, 0x2, 0x3F, " v1.11  (Rev 1)"},  // another flag
        {0x00020005, 0x0000012C, 0x0, 0x3F, " v2.5  (Rev 300)"},
        {0x00020005, 0x0007012C, 0x0, 0x3F, " v2.5  (Rev 300)"},  // patch number not shown
        {0xFFFFFFFF, 0xFFFFFFFF, 0x1, 0x1, " v65535.65535-dbg  (Rev 65535)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatVersionText(c.ms, c.ls, c.flags, c.mask), c.text);
    }
}

TEST(ProgramFilePath, NamesTheRunningProgram) {
    std::string path = programFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    // A second call gives the same path.
    EXPECT_EQ(programFilePath(), path);
}

// The program's own version data; in the Windows tree the test program
// carries the program's version resource.
TEST(VersionInfo, ProgramFile) {
    VersionInfo info;
    ASSERT_TRUE(info.present());
    EXPECT_EQ(info.key(), 0x040904B0u);
    auto fixed = info.fixedVersion();
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->fileVersionMS, 0x0001000Bu);
    EXPECT_EQ(fixed->fileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->flagsMask, 0x3Fu);
    EXPECT_EQ(fixed->flags, 0u);

    // The product line is a name, a blank, then versionText, which starts with its own blank;
    // hence the two spaces here and the lone " " for a file without a resource.
    EXPECT_EQ(productLine(info), "KorvelUpdate  v1.11  (Rev 1)");
    std::string legal = legalLine(info);
    EXPECT_NE(legal.find("Brenholt"), std::string::npos);
    EXPECT_TRUE(legal.ends_with(" Brenholt")) << legal;

    EXPECT_EQ(info.versionString("CompanyName"), "Brenholt");
    EXPECT_EQ(info.versionString("FileDescription"), "KorvelUpdate");
    EXPECT_EQ(info.versionString("InternalName"), "KorvelUpdate");
    EXPECT_EQ(info.versionString("FileVersion"), "1, 11, 0, 1");
    EXPECT_EQ(info.versionString("ProductVersion"), "1, 11, 0, 1");
    EXPECT_EQ(info.versionString("OriginalFilename"), "KorvelUpdate.EXE");
    // A value that is missing and one that is empty both come back as "".
    EXPECT_EQ(info.versionString("Comments"), "");
    EXPECT_EQ(info.versionString("NoSuchValue"), "");
}

TEST(VersionInfo, OtherLanguageHasNoStrings) {
    // Under another language key no strings are found, but the fixed version is still read, so
    // versionText is unchanged.
    VersionInfo info(nullptr, 0x04070000);
    ASSERT_TRUE(info.present());
    EXPECT_EQ(info.versionString("ProductName"), "");
    EXPECT_EQ(info.versionText(), " v1.11  (Rev 1)");
}

TEST(VersionInfo, FileWithoutResource) {
    test::TempWorkDir dir;
    dir.write("plain.txt", "no resource here");
    // A plain text file and a path that does not exist behave alike: nothing present, and both
    // lines are a single blank.
    for (const char* path : {"plain.txt", "missing.exe"}) {
        SCOPED_TRACE(path);
        VersionInfo info(path);
        EXPECT_FALSE(info.present());
        EXPECT_FALSE(info.fixedVersion());
        EXPECT_EQ(info.versionText(), "");
        EXPECT_EQ(productLine(info), " ");
        EXPECT_EQ(legalLine(info), " ");
    }
}

}  // namespace
}  // namespace korvel
