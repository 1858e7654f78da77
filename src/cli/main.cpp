// The command-line program: runs the update worker headless, as the dialog
// does, with the screen text on stdout and the status line on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/program_path.h"
#include "app/settings.h"
#include "app/version_info.h"
#include "channel/channel.h"
#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/port_listing.h"
#include "cli/terminal.h"
#include "package/update_package.h"
#include "protocol/update_worker.h"
#include "ui/status_mailbox.h"

namespace {

using korvel::UpdateWorker;
using korvel::cli::HostEvent;

// Exit codes. 64 (sysexits) for a command line that cannot be used.
constexpr int kExitSuccessful = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoUpdatePossible = 2;
constexpr int kExitNoUpdateData = 3;
constexpr int kExitPortNotOpened = 4;
constexpr int kExitUsage = 64;

constexpr int kRetainedLines = 500;
// How long an interrupted job may take to end: the worker gives it 10 s after
// its stop request; beyond that the worker's stop cuts it off.
constexpr std::chrono::seconds kInterruptGrace{11};

// --help: every option and the exit status. The short usage text of -? stays
// as the dialog program shows it. The port forms and the ways to stop differ
// by system.
const std::string kHelp =
    std::string("Usage: korvelupdate [options] [package file]\n"
    "\n"
    "Updates the firmware of a KORVEL device (club station ZMS, loft clock TQD\n"
    "and its WEX module) over a serial port or a TCP serial server. The package\n"
    "is the one appended to this program's file; a package file named on the\n"
    "command line is used when the program file carries none.\n"
    "\n"
    "Options with one dash (a value follows '=' without blanks):\n"
    "  -c=PORT        ") + korvel::cli::kPortFormsHelp +
    "  -l[=FILE]      append a trace of the link to FILE (default update.log)\n"
    "  -v[LEVEL]      verbose component lines (minimum BIOS and size)\n"
    "  -echo          echo suppression, for lines on which the PC sees its own bytes\n"
    "  -pc=HEX        PC program version announced to the device (default 0200)\n"
    "  -devtyp=HEX    device type announced to the device (default 0: from the package)\n"
    "  -baud=N        accepted for compatibility; every link runs at 9600 Bd\n"
    "  -?             show the short usage text\n"
    "\n"
    "Options with two dashes:\n"
    "  --list-ports   " + korvel::cli::kListPortsHelp +
    "  --summary      load the package and show what it contains; no device is touched\n"
    "  --repeat N     run N updates one after the other\n"
    "  --version      show the program version\n"
    "  --help         show this text\n"
    "\n"
    "Options are also read from korvelupdate.ini in the current directory, one\n"
    "per line; the command line wins. " + korvel::cli::kInterruptHelp +
    "\n"
    "Exit status:\n"
    "  0   update successful\n"
    "  1   update failed or interrupted\n"
    "  2   no update possible\n"
    "  3   no update data (no package, or it cannot be loaded)\n"
    "  4   the port could not be opened (missing, in use, no permission)\n"
    "  64  usage error\n";

constexpr const char* kHelpHint = "Every option and the exit status: korvelupdate --help\n";

struct Arguments {
    // Arguments beginning with "--": this program's own, never seen by the
    // option parser.
    std::vector<std::string> longOptions;
    // Everything else, in order, for loadSettings.
    std::vector<std::string> rest;
};

Arguments splitArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            // "--repeat N" takes the next argument as its value.
            if (arg == "--repeat" && i + 1 < argc) arg += "=" + std::string(argv[++i]);
            args.longOptions.push_back(arg);
        } else {
            args.rest.push_back(arg);
        }
    }
    return args;
}

// The usage text waits until the argument that caused it has been named.
std::string pendingUsage;

void keepUsage(const std::string& text) { pendingUsage += text; }

int usageError(const std::string& problem) {
    std::fprintf(stderr, "korvelupdate: %s\n", problem.c_str());
    std::fputs(korvel::settings().usageText().c_str(), stderr);
    std::fputs(kHelpHint, stderr);
    std::fflush(stderr);
    return kExitUsage;
}

struct RunOptions {
    bool listPorts = false;
    bool summary = false;
    bool version = false;
    bool help = false;
    unsigned repeat = 1;
};

// "" when every option is known, else what is wrong.
std::string parseLongOptions(const std::vector<std::string>& options, RunOptions& run) {
    for (const std::string& o : options) {
        if (o == "--list-ports") {
            run.listPorts = true;
        } else if (o == "--summary") {
            run.summary = true;
        } else if (o == "--version") {
            run.version = true;
        } else if (o == "--help") {
            run.help = true;
        } else if (o == "--repeat") {
            return "'--repeat' needs a number";
        } else if (o.rfind("--repeat=", 0) == 0) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(o.c_str() + 9, &end, 10);
            if (end == o.c_str() + 9 || *end != '\0' || n == 0 || n > 1000000)
                return "'" + o + "': the number of updates must be 1 to 1000000";
            run.repeat = static_cast<unsigned>(n);
        } else {
            return "unknown option '" + o + "'";
        }
    }
    return "";
}

int listPorts() {
    const std::vector<korvel::cli::PortRow> ports = korvel::cli::serialPortRows();
    if (ports.empty()) std::fprintf(stderr, "korvelupdate: %s\n", korvel::cli::kNoPortsFound);
    size_t portWidth = 0, accessWidth = 0;
    for (const korvel::cli::PortRow& p : ports) {
        portWidth = std::max(portWidth, p.port.size());
        accessWidth = std::max(accessWidth, p.access.size());
    }
    for (const korvel::cli::PortRow& p : ports) {
        std::string line = p.port;
        // Columns only where there is something in them.
        if (accessWidth > 0) line += std::string(portWidth - p.port.size() + 2, ' ') + p.access;
        if (!p.description.empty()) {
            const size_t end = accessWidth > 0 ? accessWidth - p.access.size() : portWidth - p.port.size();
            line += std::string(end + 2, ' ') + p.description;
        }
        std::printf("%s\n", line.c_str());
    }
    return kExitSuccessful;
}

// Runs the worker the way the dialog does and mirrors what it would show.
class Session {
public:
    Session(korvel::cli::CliHost& host, UpdateWorker& worker)
        : host_(host),
          worker_(worker),
          status_(stderr, korvel::cli::stderrIsTerminal(), korvel::cli::stderrShowsColour()) {}

    // Runs one command to its end. Returns its job-done code, or -1 when the
    // worker went idle without one (the port could not be opened), or -2
    // when it was interrupted by a signal.
    int run(int32_t command) {
        messageShown_ = false;
        idleRounds_ = 0;
        if (!worker_.postCommand(command)) {
            std::fprintf(stderr, "korvelupdate: the worker did not take command %d\n", command);
            return -1;
        }
        int result = -3;
        bool interrupted = false;
        std::chrono::steady_clock::time_point interruptedAt;
        for (;;) {
            for (const HostEvent& e : host_.wait(100)) {
                if (e.kind == HostEvent::JobDone) result = e.code;
                if (e.kind == HostEvent::Message) messageShown_ = true;
                if (e.kind == HostEvent::Status) showStatus(e.text);
            }
            if (korvel::cli::interruptSignal() != 0 && !interrupted) {
                interrupted = true;
                status_.hide();
                std::fprintf(stderr, "korvelupdate: interrupted, stopping the update ...\n");
                status_.show();
                // Command 1 interrupts the running job, which fails and posts its outcome.
                worker_.postCommand(UpdateWorker::kCmdReset);
                interruptedAt = std::chrono::steady_clock::now();
            }
            poll();
            if (worker_.isIdle() && (result != -3 || !waitingForDone())) break;
            // Never wait on a worker that cannot finish: a thread that has
            // ended, or a job that outlives its stop request (the worker's
            // stop cuts it off afterwards).
            if (!worker_.threadRunning() && !worker_.isIdle()) break;
            if (interrupted && std::chrono::steady_clock::now() - interruptedAt > kInterruptGrace) break;
        }
        // The last texts of the job.
        for (const HostEvent& e : host_.wait(0)) {
            if (e.kind == HostEvent::Status) showStatus(e.text);
        }
        poll();
        flushText();
        if (result == korvel::kUpdateFailed) {
            const std::string reason = worker_.job().failureReason();
            if (!reason.empty()) {
                status_.hide();
                std::fprintf(stderr, "korvelupdate: %s\n", reason.c_str());
                status_.show();
            }
        }
        if (interrupted) return -2;
        if (result == -3) return -1;
        return result;
    }

    bool messageShown() const { return messageShown_; }
    void finish() { status_.finish(); }

private:
    // A job posts its result before its worker goes idle; a command that
    // never ran (port not opened) goes idle without one.
    bool waitingForDone() {
        // Give a job-done message that is on its way one more round.
        if (++idleRounds_ < 2) return true;
        idleRounds_ = 0;
        return false;
    }

    void showStatus(const std::string& s) {
        if (s == lastStatus_) return;
        lastStatus_ = s;
        status_.setStatus(s);
    }

    void poll() {
        korvel::JobContext& job = worker_.job();
        if (job.textChanged()) {
            korvel::JobContext::TextWindow window;
            // More lines than the dialog's 22: a burst of text between two
            // polls (the package summary alone is about 20 lines) must not be
            // cut away before it was printed. The text stays bounded all the same.
            text_ = job.takeText(kRetainedLines, &window);
            window_ = window;
            print(follower_.update(text_, window_));
        }
        if (job.progressChanged()) status_.setProgress(job.takeProgress());
    }

    void flushText() {
        std::string line;
        if (follower_.flush(text_, window_, line)) print({line});
    }

    void print(const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        status_.hide();
        for (const std::string& l : lines) std::printf("%s\n", l.c_str());
        std::fflush(stdout);
        status_.show();
    }

    korvel::cli::CliHost& host_;
    UpdateWorker& worker_;
    korvel::cli::StatusView status_;
    korvel::cli::ScreenFollower follower_;
    std::string text_;
    korvel::JobContext::TextWindow window_;
    std::string lastStatus_;
    bool messageShown_ = false;
    int idleRounds_ = 0;
};

int exitCodeFor(int result, bool messageShown) {
    switch (result) {
        case korvel::kUpdateSuccessful: return kExitSuccessful;
        case korvel::kNoUpdatePossible: return kExitNoUpdatePossible;
        case korvel::kNoUpdateData: return kExitNoUpdateData;
        case -1: return messageShown ? kExitPortNotOpened : kExitFailed;
        default: return kExitFailed;
    }
}

// The OS's reason a serial port did not open, and what to do about it.
void reportOpenFailure(UpdateWorker& worker, const std::string& port) {
    auto* channel = dynamic_cast<korvel::ChannelBase*>(&worker.byteLink());
    if (!channel) return;
    const korvel::ChannelBase::OpenFailure f = channel->lastOpenFailure();
    std::string text;
    if (f.error.code != 0) {
        text = korvel::cli::portOpenAdvice(f.device, f.error.code, f.error.text);
    } else if (f.device.empty() && korvel::ChannelBase::isSerialPortName(port.c_str())) {
        text = "port " + port + " names no serial port (COM1 is /dev/ttyS0)";
    }
    if (text.empty()) return;
    std::fprintf(stderr, "korvelupdate: %s\n", text.c_str());
    std::fflush(stderr);
}

int runUpdates(const RunOptions& run) {
    korvel::cli::CliHost host;
    korvel::installHost(&host);
    korvel::statusMailbox().SetOwner(host.mainWindow());
    korvel::cli::installSignalHandlers();

    int exitCode = kExitSuccessful;
    const korvel::Settings& s = korvel::settings();
    // Which package is used, when both a carried one and a named one exist.
    const std::vector<korvel::PackageBlock> blocks = korvel::findPackageBlocks(korvel::programFilePath());
    const bool programCarriesOne = !blocks.empty() && korvel::isAcceptedBlock(blocks.front());
    const std::string named = !s.packageFile.empty()       ? s.packageFile
                              : s.extraParameters.empty() ? std::string()
                                                          : s.extraParameters.front();
    if (programCarriesOne && !named.empty()) {
        std::fprintf(stderr, "korvelupdate: using the package inside the program file; '%s' is not used\n",
                     named.c_str());
    }
    // The port at the start, so that a fall-back to COM1 is seen at once.
    if (!run.summary) {
        std::fprintf(stderr, "korvelupdate: %s\n", korvel::cli::describePort(s.port.empty() ? "COM1" : s.port).c_str());
    }
    std::fflush(stderr);
    {
        UpdateWorker worker(nullptr, korvel::statusMailbox(), korvel::updateOptions(s), host);
        if (!s.logFile.empty()) {
            if (auto* channel = dynamic_cast<korvel::ChannelBase*>(&worker.byteLink())) {
                if (!channel->openLog(s.logFile))
                    std::fprintf(stderr, "korvelupdate: cannot write the traffic log '%s'\n", s.logFile.c_str());
            }
        }
        if (!worker.start()) {
            std::fprintf(stderr, "korvelupdate: the update worker did not start\n");
            korvel::installHost(nullptr);
            return kExitFailed;
        }
        Session session(host, worker);

        int result = session.run(UpdateWorker::kCmdLoadPackage);
        if (result != korvel::kPackageLoaded) {
            exitCode = result == -2 ? kExitFailed : kExitNoUpdateData;
            if (result == korvel::kNoUpdateData) {
                std::fprintf(stderr, "korvelupdate: %s\n",
                             korvel::cli::packageLoadFailure(s.packageFile, s.extraParameters, programCarriesOne).c_str());
            }
        } else if (!run.summary) {
            for (unsigned i = 0; i < run.repeat && korvel::cli::interruptSignal() == 0; ++i) {
                if (run.repeat > 1) std::printf("--- update %u of %u\n", i + 1, run.repeat);
                result = session.run(UpdateWorker::kCmdUpdate);
                // A package file replaced since it was loaded is loaded again
                // instead; that is no update and leaves the status alone.
                if (result == korvel::kPackageLoaded) continue;
                const int code = result == -2 ? kExitFailed : exitCodeFor(result, session.messageShown());
                if (exitCode == kExitSuccessful) exitCode = code;
                if (code == kExitPortNotOpened) reportOpenFailure(worker, s.port.empty() ? "COM1" : s.port);
                if (code == kExitPortNotOpened || code == kExitNoUpdateData) break;
            }
        }
        session.finish();
        if (korvel::cli::interruptSignal() != 0) exitCode = kExitFailed;
        // Long enough for a TCP link, whose close waits 2 s for the last bytes.
        worker.stop(5000);
        korvel::statusMailbox().SetOwner(nullptr);
    }
    korvel::installHost(nullptr);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    korvel::setUsageSink(keepUsage);
    Arguments args = splitArguments(argc, argv);
    RunOptions run;
    std::string problem = parseLongOptions(args.longOptions, run);
    if (problem.empty()) problem = korvel::cli::checkArguments(args.rest);
    if (!problem.empty()) return usageError(problem);
    if (run.version) {
        korvel::VersionInfo info;
        std::printf("%s\n", korvel::productLine(info).c_str());
        return kExitSuccessful;
    }
    if (run.help) {
        std::fputs(kHelp.c_str(), stdout);
        return kExitSuccessful;
    }
    if (run.listPorts) return listPorts();
    korvel::Settings& s = korvel::settings();
    // Only '-' marks an option here: '/' begins a path.
    if (!korvel::loadSettings(s, args.rest, "-")) {
        if (!s.refusedParameter.empty()) {
            return usageError(s.refusedInSettingsFile
                                  ? std::string(korvel::kSettingsFileName) + ": '" + s.refusedParameter +
                                        "' is not an option"
                                  : "'-" + s.refusedParameter + "' is not an option");
        }
        std::fputs(pendingUsage.c_str(), stderr);  // -? asked for it
        return kExitUsage;
    }
    // Reading a FIFO or a device would block for ever (or read the serial
    // port as the package); only a regular file is a package.
    if (!s.packageFile.empty()) {
        const std::string kind = korvel::cli::nonRegularFileKind(s.packageFile);
        if (!kind.empty()) return usageError("package file '" + s.packageFile + "' is " + kind + ", not a regular file");
    }
    return runUpdates(run);
}
