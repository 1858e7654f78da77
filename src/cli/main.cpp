// The command-line program: runs the update worker headless, as the dialog
// does, with the screen text on stdout and the status line on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/version_info.h"
#include "channel/channel.h"
#include "cli/console.h"
#include "cli/terminal.h"
#include "ports/port_list_linux.h"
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

constexpr const char* kLongUsage =
    "\n"
    "korvelupdate [-options] [--options] [package file]\n"
    "\n"
    "  --list-ports  list the serial ports\n"
    "  --summary     load the package and show what it contains; no device is touched\n"
    "  --repeat N    run N updates one after the other\n"
    "  --version     show the program version\n"
    "  --help        show this text and the options below\n"
    "\n"
    "Exit status: 0 update successful, 1 update failed or interrupted, 2 no update\n"
    "possible, 3 no update data, 4 port could not be opened, 64 usage.\n";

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

void printUsage(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

struct RunOptions {
    bool listPorts = false;
    bool summary = false;
    bool version = false;
    bool help = false;
    unsigned repeat = 1;
};

bool parseLongOptions(const std::vector<std::string>& options, RunOptions& run) {
    for (const std::string& o : options) {
        if (o == "--list-ports") {
            run.listPorts = true;
        } else if (o == "--summary") {
            run.summary = true;
        } else if (o == "--version") {
            run.version = true;
        } else if (o == "--help") {
            run.help = true;
        } else if (o.rfind("--repeat=", 0) == 0) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(o.c_str() + 9, &end, 10);
            if (end == o.c_str() + 9 || *end != '\0' || n == 0 || n > 1000000) return false;
            run.repeat = static_cast<unsigned>(n);
        } else {
            return false;
        }
    }
    return true;
}

int listPorts() {
    for (const korvel::SerialPortEntry& p : korvel::listSerialPorts()) {
        if (p.friendlyName.empty()) {
            std::printf("%s\n", p.device.c_str());
        } else {
            std::printf("%s  %s\n", p.device.c_str(), p.friendlyName.c_str());
        }
    }
    return kExitSuccessful;
}

bool terminalWithColour() {
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

// Runs the worker the way the dialog does and mirrors what it would show.
class Session {
public:
    Session(korvel::cli::CliHost& host, UpdateWorker& worker)
        : host_(host),
          worker_(worker),
          status_(stderr, korvel::cli::stderrIsTerminal(), korvel::cli::stderrIsTerminal() && terminalWithColour()) {}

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

int runUpdates(const RunOptions& run) {
    korvel::cli::CliHost host;
    korvel::installHost(&host);
    korvel::statusMailbox().SetOwner(host.mainWindow());
    korvel::cli::installSignalHandlers();

    int exitCode = kExitSuccessful;
    {
        UpdateWorker worker;
        const korvel::Settings& s = korvel::settings();
        if (!s.port.empty()) worker.setRequestedPort(s.port);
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
        } else if (!run.summary) {
            for (unsigned i = 0; i < run.repeat && korvel::cli::interruptSignal() == 0; ++i) {
                if (run.repeat > 1) std::printf("--- update %u of %u\n", i + 1, run.repeat);
                result = session.run(UpdateWorker::kCmdUpdate);
                // A package file replaced since it was loaded is loaded again
                // instead; that is no update and leaves the status alone.
                if (result == korvel::kPackageLoaded) continue;
                const int code = result == -2 ? kExitFailed : exitCodeFor(result, session.messageShown());
                if (exitCode == kExitSuccessful) exitCode = code;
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
    korvel::setUsageSink(printUsage);
    Arguments args = splitArguments(argc, argv);
    RunOptions run;
    if (!parseLongOptions(args.longOptions, run)) {
        korvel::settings().showUsage();
        std::fputs(kLongUsage, stderr);
        return kExitUsage;
    }
    if (run.version) {
        korvel::VersionInfo info;
        std::printf("%s\n", korvel::productLine(info).c_str());
        return kExitSuccessful;
    }
    if (run.help) {
        std::fputs(korvel::settings().usageText().c_str(), stdout);
        std::fputs(kLongUsage, stdout);
        return kExitSuccessful;
    }
    if (run.listPorts) return listPorts();
    // Only '-' marks an option here: '/' begins a path.
    if (!korvel::loadSettings(korvel::settings(), args.rest, "-")) return kExitUsage;
    return runUpdates(run);
}
