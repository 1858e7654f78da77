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
#include "cli/fleet.h"
#include "cli/fleet_view.h"
#include "cli/report.h"
#include "cli/terminal.h"
#include "package/update_package.h"
#include "protocol/update_worker.h"
#include "ui/status_mailbox.h"

namespace {

using korvel::UpdateWorker;
using korvel::cli::HostEvent;

// Exit codes (cli/fleet.h). 64 (sysexits) for a command line that cannot be used.
using korvel::cli::kExitFailed;
using korvel::cli::kExitInterrupted;
using korvel::cli::kExitNoAnswer;
using korvel::cli::kExitNoUpdateData;
using korvel::cli::kExitNoUpdatePossible;
using korvel::cli::kExitPortNotOpened;
using korvel::cli::kExitSuccessful;
using korvel::cli::kExitUsage;
using korvel::cli::PortResult;

constexpr int kRetainedLines = 500;
// How long an interrupted job may take to end: the worker gives it 10 s after
// its stop request; beyond that the worker's stop cuts it off.
constexpr std::chrono::seconds kInterruptGrace{11};
// How often the view of several ports is refreshed at most.
constexpr uint32_t kFleetViewMs = 100;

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
    "  --port PORT    a port, in the forms of -c; give it several times to update\n"
    "                 several devices at once (one port works as -c)\n"
    "  --all-ports    every port that --list-ports shows, at once\n"
    "  --report FILE  write the results as JSON to FILE when the run ends\n"
    "  --quiet        only the outcome (and a failure's reason) on stderr\n"
    "  --list-ports   " + korvel::cli::kListPortsHelp +
    "  --summary      load the package and show what it contains; no device is touched\n"
    "  --repeat N     run N updates one after the other (one port)\n"
    "  --version      show the program version\n"
    "  --help         show this text\n"
    "\n"
    "Options are also read from korvelupdate.ini in the current directory, one\n"
    "per line; the command line wins. " + korvel::cli::kInterruptHelp +
    "\n"
    "With several ports every device is updated at the same time. A terminal\n"
    "shows a table, one row per port; otherwise each port's status changes are\n"
    "lines beginning with the port. A summary of every port follows at the end.\n"
    "\n"
    "Exit status (one port):\n"
    "  0   update successful\n"
    "  1   update failed\n"
    "  2   no update possible\n"
    "  3   no update data (no package, or it cannot be loaded)\n"
    "  4   the port could not be opened (missing, in use, no permission)\n"
    "  5   no device answered the wake-up at all\n"
    "  64  usage error\n"
    "  130 interrupted (SIGINT, SIGTERM or SIGHUP)\n"
    "Exit status (several ports): 0 when every device ended with \"Update\n"
    "successful\" or \"No update possible\", else 1; the report has each port's.\n";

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
            // "--repeat N", "--port P" and "--report F" take the next argument as their value.
            if ((arg == "--repeat" || arg == "--port" || arg == "--report") && i + 1 < argc)
                arg += "=" + std::string(argv[++i]);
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
    bool quiet = false;
    bool allPorts = false;
    unsigned repeat = 1;
    bool repeatGiven = false;
    std::vector<std::string> ports;  // --port, in order
    std::string reportFile;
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
        } else if (o == "--quiet") {
            run.quiet = true;
        } else if (o == "--all-ports") {
            run.allPorts = true;
        } else if (o == "--port" || o == "--port=") {
            return "'--port' needs a port";
        } else if (o.rfind("--port=", 0) == 0) {
            run.ports.push_back(o.substr(7));
        } else if (o == "--report" || o == "--report=") {
            return "'--report' needs a file name";
        } else if (o.rfind("--report=", 0) == 0) {
            run.reportFile = o.substr(9);
        } else if (o == "--repeat") {
            return "'--repeat' needs a number";
        } else if (o.rfind("--repeat=", 0) == 0) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(o.c_str() + 9, &end, 10);
            if (end == o.c_str() + 9 || *end != '\0' || n == 0 || n > 1000000)
                return "'" + o + "': the number of updates must be 1 to 1000000";
            run.repeat = static_cast<unsigned>(n);
            run.repeatGiven = true;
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
    // quiet: nothing on stdout and no status line; the caller prints the outcome.
    Session(korvel::cli::CliHost& host, UpdateWorker& worker, bool quiet)
        : host_(host),
          worker_(worker),
          quiet_(quiet),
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
                if (!quiet_) {
                    status_.hide();
                    std::fprintf(stderr, "korvelupdate: interrupted, stopping the update ...\n");
                    status_.show();
                }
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
        if (result == korvel::kUpdateFailed && !quiet_) {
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
        if (quiet_ || s == lastStatus_) return;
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
        if (job.progressChanged()) {
            const int32_t p = job.takeProgress();
            if (!quiet_) status_.setProgress(p);
        }
    }

    void flushText() {
        std::string line;
        if (follower_.flush(text_, window_, line)) print({line});
    }

    void print(const std::vector<std::string>& lines) {
        if (lines.empty() || quiet_) return;
        status_.hide();
        for (const std::string& l : lines) std::printf("%s\n", l.c_str());
        std::fflush(stdout);
        status_.show();
    }

    korvel::cli::CliHost& host_;
    UpdateWorker& worker_;
    bool quiet_;
    korvel::cli::StatusView status_;
    korvel::cli::ScreenFollower follower_;
    std::string text_;
    korvel::JobContext::TextWindow window_;
    std::string lastStatus_;
    bool messageShown_ = false;
    int idleRounds_ = 0;
};

std::string programText() {
    korvel::VersionInfo info;
    const std::string line = korvel::productLine(info);
    return line.empty() ? "korvelupdate" : line;
}

// Writes the report, if one was asked for. A report that cannot be written
// turns a successful run into a failed one: a script would find nothing.
int writeReport(const RunOptions& run, const korvel::UpdatePackage* package, const std::vector<PortResult>& updates,
                int exitCode) {
    if (run.reportFile.empty()) return exitCode;
    const korvel::Settings& s = korvel::settings();
    const std::string file = !s.packageFile.empty() ? s.packageFile : "";
    const std::string json = korvel::cli::reportJson(programText(), package, file, updates, exitCode);
    const std::string problem = korvel::cli::writeFileAtomically(run.reportFile, json);
    if (problem.empty()) return exitCode;
    std::fprintf(stderr, "korvelupdate: report: %s\n", problem.c_str());
    return exitCode == kExitSuccessful ? kExitFailed : exitCode;
}

// Which package is used, when both a carried one and a named one exist.
bool programCarriesPackage(bool quiet) {
    const korvel::Settings& s = korvel::settings();
    const std::vector<korvel::PackageBlock> blocks = korvel::findPackageBlocks(korvel::programFilePath());
    const bool programCarriesOne = !blocks.empty() && korvel::isAcceptedBlock(blocks.front());
    const std::string named = !s.packageFile.empty()       ? s.packageFile
                              : s.extraParameters.empty() ? std::string()
                                                          : s.extraParameters.front();
    if (programCarriesOne && !named.empty() && !quiet) {
        std::fprintf(stderr, "korvelupdate: using the package inside the program file; '%s' is not used\n",
                     named.c_str());
    }
    return programCarriesOne;
}

int runUpdates(const RunOptions& run) {
    korvel::cli::CliHost host;
    korvel::installHost(&host);
    korvel::statusMailbox().SetOwner(host.mainWindow());
    korvel::cli::installSignalHandlers();

    int exitCode = kExitSuccessful;
    const korvel::Settings& s = korvel::settings();
    const std::string port = s.port.empty() ? "COM1" : s.port;
    const bool programCarriesOne = programCarriesPackage(run.quiet);
    // The port at the start, so that a fall-back to COM1 is seen at once.
    if (!run.summary && !run.quiet) std::fprintf(stderr, "korvelupdate: %s\n", korvel::cli::describePort(port).c_str());
    std::fflush(stderr);
    std::vector<PortResult> updates;
    std::unique_ptr<korvel::UpdatePackage> loaded;  // for the report
    {
        std::unique_ptr<UpdateWorker> worker = korvel::cli::makeWorker(s.port, korvel::statusMailbox(), s.logFile);
        if (!worker->start()) {
            std::fprintf(stderr, "korvelupdate: the update worker did not start\n");
            korvel::installHost(nullptr);
            return kExitFailed;
        }
        Session session(host, *worker, run.quiet);

        // The one loaded package; shared by several workers, it would be handed over here.
        int result = session.run(UpdateWorker::kCmdLoadPackage);
        if (result != korvel::kPackageLoaded) {
            exitCode = result == -2 ? kExitInterrupted : kExitNoUpdateData;
            PortResult r;
            r.port = port;
            r.exitStatus = exitCode;
            r.outcome = result == -2 ? "failed" : "no update data";
            r.reason = result == -2 ? "interrupted"
                                    : korvel::cli::packageLoadFailure(s.packageFile, s.extraParameters, programCarriesOne);
            if (result == korvel::kNoUpdateData) {
                if (run.quiet) std::fprintf(stderr, "NO UPDATE DATA PRESENT!\n");
                std::fprintf(stderr, "korvelupdate: %s\n", r.reason->c_str());
            }
            if (!run.summary) updates.push_back(r);
        } else {
            loaded = std::make_unique<korvel::UpdatePackage>(worker->package());
            for (unsigned i = 0; !run.summary && i < run.repeat && korvel::cli::interruptSignal() == 0; ++i) {
                if (run.repeat > 1 && !run.quiet) std::printf("--- update %u of %u\n", i + 1, run.repeat);
                worker->job().takeJobDone();
                const auto started = std::chrono::steady_clock::now();
                result = session.run(UpdateWorker::kCmdUpdate);
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                // A package file replaced since it was loaded is loaded again
                // instead; that is no update and leaves the status alone.
                if (result == korvel::kPackageLoaded) {
                    loaded = std::make_unique<korvel::UpdatePackage>(worker->package());
                    continue;
                }
                const bool interrupted = result == -2;
                const int code = interrupted ? worker->job().takeJobDone() : result;
                PortResult r = korvel::cli::collectResult(*worker, port, code, interrupted, seconds,
                                                          session.messageShown());
                if (exitCode == kExitSuccessful) exitCode = r.exitStatus;
                if (r.exitStatus == kExitPortNotOpened) {
                    const std::string why = korvel::cli::openFailureText(*worker, port);
                    if (run.quiet) std::fprintf(stderr, "%s\n", korvel::cli::outcomeText(r).c_str());
                    if (!why.empty()) std::fprintf(stderr, "korvelupdate: %s\n", why.c_str());
                } else if (run.quiet) {
                    std::fprintf(stderr, "%s\n", korvel::cli::outcomeText(r).c_str());
                    if (r.outcome == "failed" && r.reason) std::fprintf(stderr, "korvelupdate: %s\n", r.reason->c_str());
                }
                std::fflush(stderr);
                updates.push_back(r);
                if (r.exitStatus == kExitPortNotOpened || r.exitStatus == kExitNoUpdateData) break;
            }
        }
        session.finish();
        if (korvel::cli::interruptSignal() != 0) exitCode = kExitInterrupted;
        // Long enough for a TCP link, whose close waits 2 s for the last bytes.
        worker->stop(5000);
        korvel::statusMailbox().SetOwner(nullptr);
    }
    korvel::installHost(nullptr);
    return writeReport(run, loaded.get(), updates, exitCode);
}

// Several ports at once; every port's update runs on its own.
int runFleet(const RunOptions& run) {
    korvel::cli::installSignalHandlers();
    (void)programCarriesPackage(run.quiet);
    const korvel::Settings& s = korvel::settings();
    using korvel::cli::FleetView;
    const bool terminal = korvel::cli::stderrIsTerminal();
    const FleetView::Mode mode = run.quiet ? FleetView::Mode::Quiet : terminal ? FleetView::Mode::Table : FleetView::Mode::Lines;
    FleetView view(stderr, mode, korvel::cli::stderrShowsColour());
    korvel::cli::Fleet fleet({run.ports, s.logFile});
    fleet.start();
    bool stopping = false;
    for (;;) {
        const bool done = fleet.wait(kFleetViewMs);
        if (korvel::cli::interruptSignal() != 0 && !stopping) {
            stopping = true;
            if (!run.quiet && mode == FleetView::Mode::Lines)
                std::fprintf(stderr, "korvelupdate: interrupted, stopping every update ...\n");
            fleet.stop();
        }
        std::vector<PortResult> finished;
        if (mode == FleetView::Mode::Quiet) {
            for (const PortResult& r : fleet.results()) {
                if (!r.outcome.empty()) finished.push_back(r);
            }
        }
        view.update(fleet.states(), fleet.takeLines(), finished);
        if (done) break;
    }
    view.finish(fleet.states());
    const std::vector<PortResult> results = fleet.results();
    int exitCode = kExitSuccessful;
    for (const PortResult& r : results) {
        if (r.exitStatus != kExitSuccessful && r.exitStatus != kExitNoUpdatePossible) exitCode = kExitFailed;
    }
    if (!run.quiet) {
        std::fputs(FleetView::summary(results).c_str(), stdout);
        std::fflush(stdout);
    }
    return writeReport(run, fleet.package(), results, exitCode);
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
    if (run.allPorts) {
        for (const korvel::cli::PortRow& p : korvel::cli::serialPortRows()) run.ports.push_back(p.port);
        if (run.ports.empty()) {
            std::fprintf(stderr, "korvelupdate: --all-ports: %s\n", korvel::cli::kNoPortsFound);
            return kExitPortNotOpened;
        }
    }
    if (run.ports.size() > 1 && run.repeatGiven) return usageError("'--repeat' works with one port only");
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
    // One port is exactly -c.
    if (run.ports.size() == 1) s.port = run.ports.front();
    if (run.ports.size() > 1 && !run.summary) return runFleet(run);
    return runUpdates(run);
}
