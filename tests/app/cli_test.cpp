// Runs the command-line program as a user would.
#include "app/settings.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvel {
namespace {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program in dir (no settings file there) with a shell-quoted
// argument string.
RunResult run(const test::TempWorkDir& dir, const std::string& args) {
    auto out = dir.path() / "stdout.txt";
    auto err = dir.path() / "stderr.txt";
    // The program path and the redirect files are single-quoted, but args goes in unquoted, so the
    // shell splits it. Stdin comes from /dev/null so the program never waits for input.
    std::string command = std::string("'") + KORVEL_CLI_PATH + "' " + args + " >'" + out.string() + "' 2>'" +
                          err.string() + "' </dev/null";
    int status = std::system(command.c_str());
    RunResult r;
    // exitCode stays -1 when system fails or the child did not exit normally, for example when a
    // signal killed it.
    if (status != -1 && WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    }
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

TEST(CommandLine, Runs) {
    test::TempWorkDir dir;
    const std::string usage = Settings().usageText();
    struct Case {
        const char* args;
        int exitCode;
        std::string out;
        std::string err;
    };
    // A bad or unknown option exits with 64 and writes usage to stderr only. --help writes the
    // same text to stdout and exits with 0.
    const Case cases[] = {
        {"-x", 64, "", usage},
        {"-x -y -?", 64, "", usage},  // shown once
        {"-?", 64, "", usage},
        {"--bogus", 64, "", usage},
        {"--version", 0, "KorvelUpdate  v1.11  (Rev 1)\n", ""},
        {"--help", 0, usage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run(dir, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandLine, ValidOptionsRunWithoutUsage) {
    test::TempWorkDir dir;
    RunResult r = run(dir, "-v2 -c=COM3 /no/such/package.bin");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // Valid options with a package path that does not exist: success, nothing on stderr and
    // exactly one line of output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(CommandLine, ReadsTheSettingsFileOfTheWorkingDirectory) {
    test::TempWorkDir dir;
    // With no arguments the program still reads the settings file in its working directory, and an
    // unknown option there is refused like one on the command line.
    dir.write(kSettingsFileName, "# bad option below\nnosuchoption\n");
    RunResult r = run(dir, "");
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, Settings().usageText());
}

}  // namespace
}  // namespace korvel
