// The Windows parts of korvelupdate.exe that are not seen end to end under
// Wine (which lets a second program open a COM port that is in use).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/arguments.h"
#include "cli/terminal.h"

namespace korvel {
namespace {

TEST(CommandLineWindows, OpenFailuresNameThePortAsTheUserKnowsIt) {
    struct Case {
        uint32_t code;
        const char* expected;
    };
    const Case cases[] = {
        // The port is opened without sharing: another program holds it.
        {ERROR_ACCESS_DENIED, "port 'COM5' is in use by another program"},
        {ERROR_SHARING_VIOLATION, "port 'COM5' is in use by another program"},
        {ERROR_FILE_NOT_FOUND, "port 'COM5': some text (korvelupdate --list-ports shows the ports there are)"},
        {ERROR_PATH_NOT_FOUND, "port 'COM5': some text (korvelupdate --list-ports shows the ports there are)"},
        {ERROR_GEN_FAILURE, "port 'COM5': some text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::portOpenAdvice("\\\\.\\COM5", c.code, "some text"), c.expected) << c.code;
    }
}

TEST(CommandLineWindows, PortsAreDescribedWithoutTheDevicePath) {
    EXPECT_EQ(cli::describePort("COM5"), "port COM5");
    EXPECT_EQ(cli::describePort("com12"), "port com12");
    EXPECT_EQ(cli::describePort("127.0.0.1"), "port 127.0.0.1:2101 (TCP)");
    EXPECT_EQ(cli::describePort("box@10.0.0.5:4001"), "port 10.0.0.5:4001 (TCP)");
}

TEST(CommandLineWindows, OnlyARegularFileIsTakenForAPackage) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("korvel-cli-win-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    const fs::path file = dir / "package.qxf";
    std::ofstream(file) << "x";
    EXPECT_EQ(cli::nonRegularFileKind(file.string()), "");
    EXPECT_EQ(cli::nonRegularFileKind((dir / "missing.qxf").string()), "");  // reported when loading
    EXPECT_EQ(cli::nonRegularFileKind(dir.string()), "a directory");
    EXPECT_EQ(cli::nonRegularFileKind("\\\\.\\COM1"), "a device");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvel
