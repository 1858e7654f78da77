// The command line as a new Linux user meets it: every bad input ends at once
// with an error that names it, ports that are missing or taken say so, and
// signals stop an update as Ctrl-C does.
#include "app/settings.h"
#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/terminal.h"
#include "package/package_builder.h"

#include "common/pty_opener.h"
#include "port_pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// environ is declared so that posix_spawn below can hand the child this process's environment
// unchanged.
extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Outcome of one run of the program; exitCode stays -1 when the shell could not be started or the
// child did not exit normally, so any test expecting a real status fails instead of matching by
// accident.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads a file whole in binary mode; a file that cannot be opened yields an empty string, which
// the signal test relies on while it polls a stderr file the child may not have created yet.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shell splits args into words, so each test writes its arguments as shell text; stdout and
// stderr go to files in dir that are overwritten on every call, and stdin is /dev/null so nothing
// can wait for keyboard input. SaysWhichPackageIsUsed passes its own program copy.
RunResult run(const test::TempWorkDir& dir, const std::string& args, const std::string& program = KORVEL_CLI_PATH) {
    auto out = dir.path() / "stdout.txt";
    auto err = dir.path() / "stderr.txt";
    std::string command =
        "'" + program + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    int status = std::system(command.c_str());
    RunResult r;
    // std::system returns -1 when no shell ran, and WIFEXITED is false when a signal ended the
    // child; both leave exitCode at -1.
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

// Builds a package that loads without error: one component of 3000 bytes of 0x5A in a container of
// 256 blocks, used wherever a good package is needed.
std::vector<uint8_t> smallContainer() {
    PackageSpec spec;
    spec.blockCount = 256;
    spec.components.push_back({TqdProgramV2, 0x0324, 0x0200, std::vector<uint8_t>(3000, 0x5A)});
    return buildContainer(spec);
}

// Binary mode writes the bytes unchanged, with no newline translation.
void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Last part of every usage error on stderr; the tests require it to follow the usage text
// directly.
constexpr const char* kHint = "Every option and the exit status: korvelupdate --help\n";

// Each bad input must exit 64, leave stdout empty, and put one line naming the input on stderr
// before the usage text and the hint.
TEST(CommandLineErrors, BadInputsEndAtOnceNamingTheInput) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "good.qxf", smallContainer());
    dir.write("short.qxf", std::string(100, 'x'));
    // The 1024-byte header followed by a 100000-byte body that fits no block layout.
    dir.write("odd.qxf", std::string(1024 + 100000, 'x'));
    // Reading a FIFO with no writer would block, so this case only ends if the program checks the
    // file kind before it opens the file.
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "subdir");
    struct Case {
        const char* args;
        int exitCode;
        const char* firstErrLine;  // the whole first line of stderr
    };
    const Case cases[] = {
        {"-list-ports", 64,
         "korvelupdate: '-list-ports' is not an option; this program's own options take two dashes: '--list-ports'"},
        {"-summary good.qxf", 64,
         "korvelupdate: '-summary' is not an option; this program's own options take two dashes: '--summary'"},
        {"-help", 64, "korvelupdate: '-help' is not an option; this program's own options take two dashes: '--help'"},
        {"-c /dev/ttyUSB0 good.qxf", 64,
         "korvelupdate: '-c' takes its port after '=', as in -c=/dev/ttyUSB0 or -c=COM1; a port after a blank "
         "would be taken for the package file"},
        {"good.qxf short.qxf", 64, "korvelupdate: more than one package file: 'good.qxf', 'short.qxf'"},
        {"-pc=xyz good.qxf", 64, "korvelupdate: '-pc=xyz' is not an option"},
        {"--repeat", 64, "korvelupdate: '--repeat' needs a number"},
        {"--repeat 0 good.qxf", 64, "korvelupdate: '--repeat=0': the number of updates must be 1 to 1000000"},
        // Not regular files: refused before anything reads them (a FIFO would block for ever).
        {"--summary fifo", 64, "korvelupdate: package file 'fifo' is a FIFO, not a regular file"},
        {"--summary subdir", 64, "korvelupdate: package file 'subdir' is a directory, not a regular file"},
        {"--summary /dev/null", 64, "korvelupdate: package file '/dev/null' is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run(dir, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // substr up to the first newline is the whole first line; with no newline, find gives npos
        // and the whole of stderr is compared.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstErrLine);
        // The usage text follows whole, then the pointer to --help.
        EXPECT_NE(r.err.find(Settings().usageText() + kHint), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// A package that cannot be loaded exits 3, still prints the no-data report on stdout, and puts
// exactly one reason line on stderr.
TEST(CommandLineErrors, PackageThatCannotBeLoadedSaysWhyAfterTheOutcome) {
    test::TempWorkDir dir;
    dir.write("short.qxf", std::string(100, 'x'));
    dir.write("odd.qxf", std::string(1024 + 100000, 'x'));
    writeBytes(dir.path() / "locked.qxf", smallContainer());
    // With no permissions a normal user cannot read the file, but root bypasses file permissions,
    // so that case is turned into nullptr for root.
    fs::permissions(dir.path() / "locked.qxf", fs::perms::none);
    const bool root = geteuid() == 0;
    struct Case {
        const char* args;
        const char* reason;
    };
    // Worked check for odd.qxf: 96×1024 = 98304, 96×1026 = 98496, 256×1026 = 262656 and 320×1026 =
    // 328320; none equals 100000, so every accepted layout is ruled out.
    const Case cases[] = {
        {"--summary missing.qxf", "korvelupdate: package file 'missing.qxf': No such file or directory\n"},
        {"--summary short.qxf", "korvelupdate: package file 'short.qxf' has 100 bytes, fewer than the 1024-byte header\n"},
        {"--summary odd.qxf",
         "korvelupdate: package file 'odd.qxf' has 100000 bytes after the header: not 96 blocks of 1024 bytes nor "
         "96, 256 or 320 records of 1026 bytes\n"},
        {"--summary", "korvelupdate: the program file carries no package and no package file was named\n"},
        {"--summary locked.qxf", root ? nullptr : "korvelupdate: package file 'locked.qxf': Permission denied\n"},
    };
    // A nullptr reason marks a case that cannot be checked under the current user, and it is
    // skipped.
    for (const Case& c : cases) {
        if (!c.reason) continue;  // root reads every file
        SCOPED_TRACE(c.args);
        RunResult r = run(dir, c.args);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.out.find("NO UPDATE DATA PRESENT!"), std::string::npos);
        EXPECT_EQ(r.err, c.reason);
    }
}

// --help writes to stdout and exits 0; every option and every exit status must be listed, and the
// German words checked below must not appear.
TEST(CommandLineErrors, HelpIsCompleteAndEnglish) {
    test::TempWorkDir dir;
    RunResult r = run(dir, "--help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word : {"-c=PORT", "-l[=FILE]", "-v[LEVEL]", "-echo", "-pc=HEX", "-devtyp=HEX", "-baud=N", "-?",
                             "--list-ports", "--summary", "--repeat N", "--version", "--help", "korvelupdate.ini",
                             "SIGTERM", "Exit status", "  4   the port could not be opened", "  5   no device answered",
                             "  64  usage error", "  130 interrupted", "--port PORT", "--all-ports", "--report FILE",
                             "--quiet"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    for (const char* german : {"festlegen", "fuer", "Unterdrueckung", "Umschaltung"}) {
        EXPECT_EQ(r.out.find(german), std::string::npos) << german;
    }
    // -? keeps the short usage text, exactly.
    r = run(dir, "-?");
    // -? is still a usage error, with exit 64, but its stderr is the bare usage text: no line
    // naming an input and no hint.
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, Settings().usageText());
}

// Every port failure exits 4; stderr starts with the port as describePort renders it and later
// contains the reason.
TEST(CommandLinePorts, ThePortIsNamedAndItsFailureExplained) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "good.qxf", smallContainer());
    struct Case {
        const char* args;
        const char* portLine;
        const char* reason;
    };
    // COMn maps to /dev/ttyS(n-1), so COM120 is /dev/ttyS119 and COM0 names no device at all.
    const Case cases[] = {
        {"-c=COM120 good.qxf", "korvelupdate: port COM120 (/dev/ttyS119)\n",
         "korvelupdate: port '/dev/ttyS119': No such file or directory (korvelupdate --list-ports shows the ports "
         "there are)\n"},
        {"-c=/dev/korvel-no-such-port good.qxf", "korvelupdate: port /dev/korvel-no-such-port\n",
         "korvelupdate: port '/dev/korvel-no-such-port': No such file or directory (korvelupdate --list-ports shows "
         "the ports there are)\n"},
        {"-c=COM0 good.qxf", "korvelupdate: port COM0 (no such serial port)\n",
         "korvelupdate: port COM0 names no serial port (COM1 is /dev/ttyS0)\n"},
        // Not a tty: the OS's word for it.
        {"-c=/dev/null good.qxf", "korvelupdate: port /dev/null\n",
         "korvelupdate: port '/dev/null': Inappropriate ioctl for device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        RunResult r = run(dir, c.args);
        EXPECT_EQ(r.exitCode, 4);
        // Only a prefix as long as portLine is compared, because more lines follow it on stderr.
        EXPECT_EQ(r.err.substr(0, std::string(c.portLine).size()), c.portLine);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A pseudo-terminal held open and locked by this process stands for a port
// that another updater uses.
using test::PortPty;

// The test process holds the lock through its own open of the pty. flock is advisory and applies
// whatever the user ID, so the program must refuse the port even when run as root.
TEST(CommandLinePorts, APortInUseIsRefusedEvenForRoot) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "good.qxf", smallContainer());
    PortPty pty;
    ASSERT_FALSE(pty.name().empty());
    ASSERT_TRUE(pty.holdLocked());
    RunResult r = run(dir, "-c=" + pty.name() + " good.qxf");
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("korvelupdate: port '" + pty.name() + "' is in use by another program\n"), std::string::npos)
        << r.err;
}

// Here portOpenAdvice is called directly; the device does not exist, so no owning group can be
// found and the text falls back to dialout.
TEST(CommandLinePorts, PermissionDeniedNamesTheGroupToJoin) {
    // The group comes from the device; one the system cannot name falls back to Debian's dialout.
    EXPECT_EQ(cli::portOpenAdvice("/dev/korvel-no-such-port", EACCES, "Permission denied"),
              "port '/dev/korvel-no-such-port': Permission denied; join the group 'dialout' that owns it "
              "(sudo usermod -aG dialout $USER, then log in again)");
    // For EBUSY the OS text is replaced by the in-use wording.
    EXPECT_EQ(cli::portOpenAdvice("/dev/ttyUSB0", EBUSY, "Device or resource busy"),
              "port '/dev/ttyUSB0' is in use by another program");
}

// Every line of --list-ports must carry one of the two access markers; with no ports there are no
// lines, and the test passes.
TEST(CommandLinePorts, ListShowsWhetherThePortMayBeOpened) {
    test::TempWorkDir dir;
    RunResult r = run(dir, "--list-ports");
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.find("  usable") != std::string::npos || line.find("  no access") != std::string::npos)
            << line;
    }
}

// A package appended to a copy of the executable takes precedence over a named package file, with
// a one-line note; when no file is named, stderr stays empty.
TEST(CommandLinePackages, SaysWhichPackageIsUsed) {
    test::TempWorkDir dir;
    // A copy of the program that carries a package, and a package file besides.
    const fs::path program = dir.path() / "korvelupdate-carrying";
    fs::copy_file(KORVEL_CLI_PATH, program);
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(program, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The container is wrapped with the kTagQxf2 tag before it is appended, so the program can
    // find it at the end of its own file.
    const std::vector<uint8_t> block = wrapAppendedBlock(smallContainer(), kTagQxf2);
    bytes.insert(bytes.end(), block.begin(), block.end());
    writeBytes(program, bytes);
    // Sets owner read, write and execute on the rewritten copy so that the shell can run it.
    fs::permissions(program, fs::perms::owner_all);
    writeBytes(dir.path() / "other.qxf", smallContainer());

    RunResult r = run(dir, "--summary other.qxf", program.string());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "korvelupdate: using the package inside the program file; 'other.qxf' is not used\n");
    r = run(dir, "--summary", program.string());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
}

// Starts the program on a pty where no device answers, so that it waits in
// the connect phase; stops it with sig and expects the interrupted outcome.
TEST(CommandLineSignals, TermAndHupStopAnUpdateAsCtrlCDoes) {
    test::TempWorkDir dir;
    writeBytes(dir.path() / "good.qxf", smallContainer());
    // Each signal gets a fresh pty and a fresh child, so a lock left behind by one run cannot
    // affect the next.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        PortPty pty;
        ASSERT_FALSE(pty.name().empty());
        const std::string port = "-c=" + pty.name();
        const std::string err = (dir.path() / "err.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin and stdout go to /dev/null. stderr goes to err.txt, truncated on every run, so the
        // poll below sees only this run's text.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {KORVEL_CLI_PATH, port.c_str(), "good.qxf", nullptr};
        pid_t pid = -1;
        // const_cast only satisfies posix_spawn's char* const[] parameter; the strings are not
        // written.
        ASSERT_EQ(posix_spawn(&pid, KORVEL_CLI_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        // The wake-up prompt shows once the port is open and the update waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readAll(err).find("power it up") == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(readAll(err).find("power it up"), std::string::npos) << readAll(err);
        // The signal is sent only after the prompt, so the program is known to be waiting in its
        // connect phase.
        kill(pid, sig);
        int status = 0;
        pid_t done = 0;
        // waitpid with WNOHANG returns 0 while the child still runs; the loop ends on exit or at
        // the deadline.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On timeout the child is killed and reaped, so no process is left holding the pty.
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the program did not end after the signal";
        }
        // A normal exit with status 130 shows that the program caught the signal; default handling
        // would end it by the signal instead.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), 130);
        EXPECT_NE(readAll(err).find("interrupted"), std::string::npos);
        // The port is free again.
        EXPECT_TRUE(pty.holdLocked());
    }
}

// The throttle passes a line when its text differs from the last one shown and at least ten
// percentage points have passed since then. Examples: 41 is shown because the component changes,
// and the next line shown is 51, not 50. 100 is also shown, though it is only nine points past 91.
// The duplicate "connecting ..." is dropped.
TEST(PipedStatus, ProgressLinesAtMostEveryTenPercentAndOnEachChange) {
    cli::StatusLineThrottle t;
    std::vector<std::string> shown;
    auto feed = [&](const std::string& s) {
        if (t.pass(s)) shown.push_back(s);
    };
    feed("connecting ...");
    feed("connecting ...");
    for (int p = 0; p <= 40; ++p) feed("updating TQD BIOS  progress " + std::to_string(p) + "%");
    for (int p = 41; p <= 100; ++p) feed("updating TQD Program (v2)  progress " + std::to_string(p) + "%");
    feed("Update successful");
    const std::vector<std::string> expected = {
        "connecting ...",
        "updating TQD BIOS  progress 0%",
        "updating TQD BIOS  progress 10%",
        "updating TQD BIOS  progress 20%",
        "updating TQD BIOS  progress 30%",
        "updating TQD BIOS  progress 40%",
        "updating TQD Program (v2)  progress 41%",
        "updating TQD Program (v2)  progress 51%",
        "updating TQD Program (v2)  progress 61%",
        "updating TQD Program (v2)  progress 71%",
        "updating TQD Program (v2)  progress 81%",
        "updating TQD Program (v2)  progress 91%",
        "updating TQD Program (v2)  progress 100%",
        "Update successful",
    };
    EXPECT_EQ(shown, expected);
}

// COM names keep their case and map to /dev/ttyS(n-1); a bare host gets port 2101 and is marked
// TCP; a name before '@' is left out of the shown host and port.
TEST(PortDescription, NamesTheDeviceBehindTheName) {
    EXPECT_EQ(cli::describePort("COM1"), "port COM1 (/dev/ttyS0)");
    EXPECT_EQ(cli::describePort("com3"), "port com3 (/dev/ttyS2)");
    EXPECT_EQ(cli::describePort("/dev/ttyUSB0"), "port /dev/ttyUSB0");
    EXPECT_EQ(cli::describePort("127.0.0.1"), "port 127.0.0.1:2101 (TCP)");
    EXPECT_EQ(cli::describePort("box@10.0.0.5:4001"), "port 10.0.0.5:4001 (TCP)");
}

}  // namespace
}  // namespace korvel
