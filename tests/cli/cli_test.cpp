// Runs the command-line program as a user would.
#include "app/settings.h"

#include "support/temp_dir.h"
#include "support/usage_text.h"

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
    std::string command = std::string("'") + KORVEL_CLI_PATH + "' " + args + " >'" + out.string() + "' 2>'" +
                          err.string() + "' </dev/null";
    int status = std::system(command.c_str());
    RunResult r;
    if (status != -1 && WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    }
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

TEST(CommandLine, Runs) {
    test::TempWorkDir dir;
    const std::string usage = test::kUsageText;
    struct Case {
        const char* args;
        int exitCode;
        std::string out;
        std::string err;
        bool frontEndHelpFollows;  // the front-end's own options come after the usage text
    };
    // A usage error adds a line naming the argument before the usage text
    // and a pointer to --help after it (cli_linux_test.cpp checks those).
    const std::string named = "korvelupdate: '-x' is not an option\n";
    const std::string hint = "Every option and the exit status: korvelupdate --help\n";
    const Case cases[] = {
        {"-x", 64, "", named + usage + hint, false},
        {"-x -y -?", 64, "", named + usage + hint, false},  // shown once
        {"-?", 64, "", usage, false},
        {"--bogus", 64, "", "korvelupdate: unknown option '--bogus'\n" + usage + hint, false},
        {"--version", 0, "KorvelUpdate  v1.11  (Rev 1)\n", "", false},
        {"--help", 0, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run(dir, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (c.frontEndHelpFollows) {
            // --help is the complete English text, not the usage text.
            EXPECT_NE(r.out.find("--list-ports"), std::string::npos);
            EXPECT_EQ(r.out.find("command line:"), std::string::npos);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(CommandLine, ValidOptionsRunWithoutUsage) {
    test::TempWorkDir dir;
    // A missing package file is ignored silently: the summary then says there is no data.
    RunResult r = run(dir, "--summary -v2 -c=COM3 /no/such/package.bin");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err.find("command line:"), std::string::npos);
    EXPECT_NE(r.out.find("NO UPDATE DATA PRESENT!"), std::string::npos);
}

TEST(CommandLine, ReadsTheSettingsFileOfTheWorkingDirectory) {
    test::TempWorkDir dir;
    dir.write(kSettingsFileName, "# bad option below\nnosuchoption\n");
    RunResult r = run(dir, "");
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, std::string("korvelupdate: korvelupdate.ini: 'nosuchoption' is not an option\n") +
                         test::kUsageText + "Every option and the exit status: korvelupdate --help\n");
}

}  // namespace
}  // namespace korvel
