/*
 * Tests loadSettings and Settings by applying arguments and settings-file lines to a fresh
 * Settings, then comparing every stored field with defaults that each case's expect function
 * changes. Usage output goes through setUsageSink to captureUsage, which collects each shown text
 * in shownUsage, so a test can check both that usage appeared and how often. Each test gets its
 * own temporary working directory, where it writes the settings file or package files it needs by
 * relative name. Further tests cover the choice of package file, readSettingsFile failures, the
 * usage text itself, and the defaults of the process-wide instance.
 */
#include "app/settings.h"

#include "support/temp_dir.h"
#include "support/usage_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace korvel {
namespace {

// Every usage text the code under test shows, in order; cleared in SetUp and again before each
// table case.
std::vector<std::string> shownUsage;

void captureUsage(const std::string& text) {
    shownUsage.push_back(text);
}

// Every stored field, so that a case also catches writes to the wrong one.
auto fields(const Settings& s) {
    // usageShown and extraParameters are left out of the tuple and are checked separately where a
    // test needs them; one tuple comparison covers all the others at once.
    return std::make_tuple(s.verboseLevel, s.logFile, s.port, s.baudRate, s.echo, s.pcVersion, s.deviceType,
                           s.packageFile);
}

// Relative names such as "a.bin" or the settings file resolve inside dir_, so no test sees another
// test's files.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shownUsage.clear();
        // Every test captures usage from the start, and TearDown unregisters the sink again with
        // nullptr.
        setUsageSink(captureUsage);
    }
    void TearDown() override { setUsageSink(nullptr); }

    test::TempWorkDir dir_;  // no settings file unless a test writes one
};

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    bool accepted;
    std::function<void(Settings&)> expect;  // changes from the defaults
    // Characters that start an option; with "-" alone, "/no/such/file" is taken as a path and not
    // as an option.
    const char* marks = "-/";
};

// Worked rules from the table: after -c, a number from 1 to 256 becomes "COMn", while 0 and 257
// stay as plain text. Names are matched by their first letter, so "-cable" is c with value "able".
// The value may follow "=", ":" or nothing, and a later option overrides an earlier one.
TEST_F(SettingsTest, CommandLineOptions) {
    const OptionCase cases[] = {
        {"no arguments", {}, true, [](Settings&) {}},
        {"port by number", {"-c=5"}, true, [](Settings& s) { s.port = "COM5"; }},
        {"port number without separator", {"-c128"}, true, [](Settings& s) { s.port = "COM128"; }},
        {"port number after colon", {"-c:1"}, true, [](Settings& s) { s.port = "COM1"; }},
        {"highest port number", {"-c=256"}, true, [](Settings& s) { s.port = "COM256"; }},
        {"port number above 256 kept as text", {"-c=257"}, true, [](Settings& s) { s.port = "257"; }},
        {"port number 0 kept as text", {"-c=0"}, true, [](Settings& s) { s.port = "0"; }},
        {"port name", {"-c=COM7"}, true, [](Settings& s) { s.port = "COM7"; }},
        {"host and port", {"-c=10.0.0.5:2101"}, true, [](Settings& s) { s.port = "10.0.0.5:2101"; }},
        {"empty port", {"-c="}, true, [](Settings& s) { s.port = ""; }},
        {"prefix: cable is option c", {"-cable"}, true, [](Settings& s) { s.port = "able"; }},
        {"prefix: log=x is option l", {"-log=x"}, true, [](Settings& s) { s.logFile = "og=x"; }},
        {"bare l", {"-l"}, true, [](Settings& s) { s.logFile = "update.log"; }},
        {"bare v", {"-v"}, true, [](Settings& s) { s.verboseLevel = 1; }},
        {"v3", {"-v3"}, true, [](Settings& s) { s.verboseLevel = 3; }},
        {"v=3", {"-v=3"}, true, [](Settings& s) { s.verboseLevel = 3; }},
        {"v:3", {"-v:3"}, true, [](Settings& s) { s.verboseLevel = 3; }},
        {"v3x refused", {"-v3x"}, false, [](Settings&) {}},
        {"v= refused", {"-v="}, false, [](Settings&) {}},
        {"v with a number too large refused", {"-v=4294967296"}, false, [](Settings&) {}},
        {"v with a sign refused", {"-v=-1"}, false, [](Settings&) {}},
        {"names are case-sensitive", {"-V"}, false, [](Settings&) {}},
        {"echo", {"-echo"}, true, [](Settings& s) { s.echo = true; }},
        {"echo=1 as the usage text shows it", {"-echo=1"}, true, [](Settings& s) { s.echo = true; }},
        {"echo=0 after echo turns it off", {"-echo", "-echo=0"}, true, [](Settings&) {}},
        {"echo=2 refused", {"-echo=2"}, false, [](Settings&) {}},
        {"pc", {"-pc=0200"}, true, [](Settings& s) { s.pcVersion = 0x0200; }},
        {"pc either case", {"-pc=1a2B"}, true, [](Settings& s) { s.pcVersion = 0x1A2B; }},
        {"pc FFFF", {"-pc:FFFF"}, true, [](Settings& s) { s.pcVersion = 0xFFFF; }},
        {"pc above FFFF refused", {"-pc=10000"}, false, [](Settings&) {}},
        {"pc not hex refused, value kept", {"-pc=xyz"}, false, [](Settings&) {}},
        {"pc with 0x refused", {"-pc=0x10"}, false, [](Settings&) {}},
        {"devtyp", {"-devtyp=206B"}, true, [](Settings& s) { s.deviceType = 0x206B; }},
        {"bare baud", {"-baud"}, true, [](Settings&) {}},
        {"baud", {"-baud=38400"}, true, [](Settings& s) { s.baudRate = 38400; }},
        {"slash marks an option", {"/c=COM2", "/echo"}, true,
         [](Settings& s) {
             s.port = "COM2";
             s.echo = true;
         }},
        {"-? shows usage", {"-?"}, false, [](Settings&) {}},
        {"/? shows usage", {"/?"}, false, [](Settings&) {}},
        {"unknown option", {"-x"}, false, [](Settings&) {}},
        {"later option wins", {"-c=3", "-c=4"}, true, [](Settings& s) { s.port = "COM4"; }},
        {"good options before a bad one stay applied", {"-echo", "-x"}, false, [](Settings& s) { s.echo = true; }},
        {"only '-' marks: a path is no option", {"/no/such/file"}, true, [](Settings&) {}, "-"},
        {"only '-' marks: still an option with '-'", {"-v2"}, true, [](Settings& s) { s.verboseLevel = 2; }, "-"},
    };
    // A refused case must set usageShown, show usage exactly once, and keep what earlier options
    // already applied, as in "-echo" followed by "-x".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shownUsage.clear();
        Settings s;
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(loadSettings(s, c.args, c.marks), c.accepted);
        EXPECT_EQ(s.usageShown, !c.accepted);
        EXPECT_EQ(shownUsage.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(fields(s), fields(expected));
    }
}

TEST_F(SettingsTest, UsageShownOnceForSeveralBadOptions) {
    Settings s;
    // Three bad arguments in one call still produce a single usage text, identical to usageText().
    EXPECT_FALSE(loadSettings(s, {"-x", "-pc=10000", "-?"}, "-/"));
    ASSERT_EQ(shownUsage.size(), 1u);
    EXPECT_EQ(shownUsage[0], s.usageText());
}

TEST_F(SettingsTest, UsageText) {
    Settings s;
    EXPECT_EQ(s.usageText(), test::kUsageText);
    // The length is pinned as well as the content, so a change in either fails here.
    EXPECT_EQ(s.usageText().size(), 407u);
}

TEST_F(SettingsTest, FirstExistingPathIsThePackageFile) {
    dir_.write("a.bin", "a");
    dir_.write("b.bin", "b");
    Settings s;
    // The marks are "-" only, so all three are paths. The first one that exists, a.bin, becomes
    // the package file; the others stay in extraParameters in argument order, including the
    // missing one.
    EXPECT_TRUE(loadSettings(s, {"missing.bin", "a.bin", "b.bin"}, "-"));
    EXPECT_EQ(s.packageFile, "a.bin");
    EXPECT_EQ(s.extraParameters, (std::vector<std::string>{"missing.bin", "b.bin"}));
    EXPECT_EQ(s.commandFileName, "b.bin");
}

TEST_F(SettingsTest, MissingPackageFileIsIgnored) {
    Settings s;
    // A path that does not exist is no error: the call succeeds and packageFile stays empty.
    EXPECT_TRUE(loadSettings(s, {"missing.bin"}, "-"));
    EXPECT_EQ(s.packageFile, "");
}

struct FileCase {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    bool accepted;
    std::function<void(Settings&)> expect;
};

TEST_F(SettingsTest, SettingsFile) {
    // pkg.bin exists, so the "bare file name refused" case shows that a path in the settings file
    // is refused even when the file is there.
    dir_.write("pkg.bin", "p");
    // In the file, a leading "-" or "/" is stripped, and lines starting with "#", ";" or "//" are
    // comments. Blanks, CR and a missing final newline are tolerated, but "--v" is no comment and
    // is refused. The command line is applied after the file, so it wins.
    const FileCase cases[] = {
        {"command line wins", "c=COM3\n", {"-c=5"}, true, [](Settings& s) { s.port = "COM5"; }},
        {"file alone", "c=COM3\n", {}, true, [](Settings& s) { s.port = "COM3"; }},
        {"marks stripped, all three forms", "-echo\n/v2\ndevtyp=206B\n", {}, true,
         [](Settings& s) {
             s.echo = true;
             s.verboseLevel = 2;
             s.deviceType = 0x206B;
         }},
        {"comments, blank lines and blanks around lines", "# v=5\n; v=5\n// v=5\n\n   \t\n  /v  \r\n", {}, true,
         [](Settings& s) { s.verboseLevel = 1; }},
        {"CRLF lines and no final line break", "c=COM3\r\npc=0300", {}, true,
         [](Settings& s) {
             s.port = "COM3";
             s.pcVersion = 0x0300;
         }},
        {"bare file name refused", "pkg.bin\n", {}, false, [](Settings&) {}},
        {"unknown option in the file refused", "baudrate\n", {}, false, [](Settings&) {}},
        {"-- is not a comment", "--v\n", {}, false, [](Settings&) {}},
        {"usage shown once for file and command line", "x\n", {"-y"}, false, [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shownUsage.clear();
        // Each case overwrites the same settings file before a fresh Settings reads it.
        dir_.write(kSettingsFileName, c.file);
        Settings s;
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(loadSettings(s, c.args, "-"), c.accepted);
        EXPECT_EQ(shownUsage.size(), c.accepted ? 0u : 1u);
        EXPECT_EQ(fields(s), fields(expected));
    }
}

TEST_F(SettingsTest, ReadSettingsFileReportsFailures) {
    Settings s;
    // Neither of the failing reads nor the good one shows usage, as the last check confirms. A
    // line without a mark, such as "v3", is still read as an option.
    EXPECT_FALSE(s.readSettingsFile("no-such-file.ini"));
    // A directory either does not open or fails on reading.
    EXPECT_FALSE(s.readSettingsFile(dir_.path().string()));
    dir_.write("good.ini", "v3\n");
    EXPECT_TRUE(s.readSettingsFile("good.ini"));
    EXPECT_EQ(s.verboseLevel, 3);
    EXPECT_TRUE(shownUsage.empty());
}

TEST_F(SettingsTest, ProcessWideInstanceStartsWithDefaults) {
    // settings() hands back the same object every time. The loop checks that it and a freshly
    // built Settings share each default: port COM1, 9600 Bd, pcVersion 0x0200 and no package file.
    EXPECT_EQ(&settings(), &settings());
    const Settings fresh;
    for (const Settings* s : {static_cast<const Settings*>(&settings()), &fresh}) {
        EXPECT_FALSE(s->usageShown);
        EXPECT_TRUE(s->extraParameters.empty());
        EXPECT_EQ(s->verboseLevel, 0);
        EXPECT_EQ(s->logFile, "");
        EXPECT_EQ(s->port, "COM1");
        EXPECT_EQ(s->baudRate, 9600u);
        EXPECT_FALSE(s->echo);
        EXPECT_EQ(s->pcVersion, 0x0200);
        EXPECT_EQ(s->deviceType, 0x0000);
        EXPECT_EQ(s->packageFile, "");
    }
}

}  // namespace
}  // namespace korvel
