/*
 * Runs one update per port, each on a thread of its own, and gathers what they report for the main
 * thread. Fleet::start loads the package once into shared_, installs FleetHost as the host and
 * starts every Port; each Port's thread builds a worker with makeWorker, runs the load-package
 * command then the update command through runCommand, and stores the PortResult from
 * collectResult. A Port sets itself as its mailbox's owner, and FleetHost::postMessage treats a
 * status message's window as that Port; the texts are queued under the Port's lock and taken at
 * its next 100 ms round, which also copies progress and device type into PortState. The main
 * thread polls wait, takeLines, states and results; stop and the destructor hand a stop request to
 * every port.
 */
#include "cli/fleet.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "app/settings.h"
#include "channel/channel.h"
#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/terminal.h"
#include "package/package_text.h"
#include "package/update_package.h"
#include "protocol/package_job.h"
#include "protocol/update_worker.h"
#include "ui/markup.h"
#include "ui/status_mailbox.h"

namespace korvel::cli {

namespace {

// How long an interrupted job may take to end: the worker gives it 10 s
// after its stop request; beyond that the worker's stop cuts it off.
constexpr std::chrono::seconds kInterruptGrace{11};
// How often a port takes its worker's news (status texts, progress) and
// checks whether the job has ended.
constexpr std::chrono::milliseconds kRoundMs{100};

// Trims spaces only, as the console's helper of the same name does.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// "updating TQD BIOS     progress 40%": the component; "" for other texts.
std::string componentOfStatus(const std::string& text) {
    // Nine is the length of "updating ". Example: "updating TQD BIOS     progress 40%" ends the
    // name at the first double space, giving "TQD BIOS"; with no double space the rest of the text
    // is taken.
    const std::string plain = trimmed(stripMarkup(text));
    if (plain.rfind("updating ", 0) != 0) return "";
    const size_t end = plain.find("  ", 9);
    return trimmed(plain.substr(9, end == std::string::npos ? std::string::npos : end - 9));
}

std::string hex16(int32_t v) {
    char buf[8];
    // Only the low 16 bits are printed, as four upper-case hex digits: 0x206B gives "206B".
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v) & 0xFFFF);
    return buf;
}

}  // namespace

std::unique_ptr<UpdateWorker> makeWorker(const std::string& port, StatusMailbox& statusMailbox,
                                         const std::string& logFile,
                                         std::shared_ptr<const UpdatePackage> shared) {
    // The options come from the global settings; port replaces the configured one only when it is
    // not empty.
    UpdateOptions options = updateOptions(settings());
    if (!port.empty()) options.port = port;
    auto worker = std::make_unique<UpdateWorker>(nullptr, statusMailbox, options, std::move(shared));
    if (!logFile.empty()) {
        // A traffic log is opened only when the byte link is a ChannelBase; a log that cannot be
        // written is reported, and the worker is returned and used without it.
        if (auto* channel = dynamic_cast<ChannelBase*>(&worker->byteLink())) {
            if (!channel->openLog(logFile))
                std::fprintf(stderr, "korvelupdate: cannot write the traffic log '%s'\n", logFile.c_str());
        }
    }
    return worker;
}

std::string openFailureText(UpdateWorker& worker, const std::string& port) {
    auto* channel = dynamic_cast<ChannelBase*>(&worker.byteLink());
    if (!channel) return "";
    const ChannelBase::OpenFailure f = channel->lastOpenFailure();
    // An OS error code comes first; with none, a port name that looks serial but maps to no device
    // gets the naming hint, and anything else gives "".
    if (f.error.code != 0) return portOpenAdvice(f.device, f.error.code, f.error.text);
    if (f.device.empty() && ChannelBase::isSerialPortName(port.c_str()))
        return "port " + port + " names no serial port (COM1 is /dev/ttyS0)";
    return "";
}

PortResult collectResult(UpdateWorker& worker, const std::string& port, int code, bool interrupted, double seconds,
                         bool messageShown) {
    PortResult r;
    r.port = port;
    r.seconds = seconds;
    JobContext& job = worker.job();
    const JobContext::UpdateFacts& facts = job.facts;
    switch (code) {
        case kUpdateSuccessful:
            r.exitStatus = kExitSuccessful;
            r.outcome = "successful";
            break;
        case kNoUpdatePossible:
            r.exitStatus = kExitNoUpdatePossible;
            r.outcome = "no update possible";
            break;
        case kUpdateFailed:
            // A failure where the device never answered the wake-up gets its own exit code,
            // kExitNoAnswer.
            r.exitStatus = facts.wakeUpUnanswered.load() ? kExitNoAnswer : kExitFailed;
            r.outcome = "failed";
            r.reason = job.failureReason();
            if (r.reason->empty()) r.reason = "update: failed";
            break;
        default: {
            // The command never ran: its port did not open.
            const std::string why = openFailureText(worker, port);
            // Reached for -1 and any code not named above. A message box naming this port, or an
            // OS reason, counts as a port that did not open; otherwise it is a plain failure.
            r.exitStatus = messageShown || !why.empty() ? kExitPortNotOpened : kExitFailed;
            r.outcome = r.exitStatus == kExitPortNotOpened ? "port not opened" : "failed";
            r.reason = !why.empty() ? why : messageShown ? "can't open port '" + port + "' at 9600 Bd"
                                                         : "the update did not run";
            break;
        }
    }
    // A stop request always sets exit status 130, but an outcome of success or no update possible
    // is kept, since the job had already reached it.
    if (interrupted) {
        r.exitStatus = kExitInterrupted;
        if (r.outcome != "successful" && r.outcome != "no update possible") {
            r.outcome = "failed";
            r.reason = "interrupted";
        }
    }
    // The device facts are read only when a job-done code came.
    if (code >= 0) {
        const int32_t type = facts.deviceType.load();
        if (type >= 0) r.deviceType = hex16(type);
        r.relayed = facts.relayed.load();
        const UpdatePackage& pkg = worker.package();
        for (uint8_t k = WexProgramV1; k <= ZmsProgram; ++k) {
            const auto kind = static_cast<ComponentKind>(k);
            const uint32_t sent = facts.blocksSent[k].load();
            // Blocks are counted for every kind, while components are listed only for kinds
            // present in the package.
            r.blocksSent += sent;
            if (!pkg.isPresent(kind)) continue;
            ComponentResult c;
            c.name = trimmed(componentProgramName(k));
            // The v1 kinds are reported by the device under their v2 slots.
            uint8_t reported = k;
            if (k == WexProgramV1) reported = WexProgramV2;
            if (k == TqdProgramV1) reported = TqdProgramV2;
            const int32_t from = facts.installed[reported].load();
            if (from >= 0) c.from = versionText(static_cast<uint16_t>(from));
            c.to = versionText(pkg.component(kind).version);
            c.blocks = sent;
            r.components.push_back(c);
        }
        // Every block frame carries one whole block of the store.
        r.bytesSent = static_cast<uint64_t>(r.blocksSent) * kBlockDataSize;
    }
    return r;
}

std::string outcomeText(const PortResult& r) {
    if (r.outcome == "successful") return "Update successful";
    if (r.outcome == "no update possible") return "No update possible";
    if (r.outcome == "no update data") return "NO UPDATE DATA PRESENT!";
    if (r.outcome == "port not opened") return "port not opened";
    // Every other outcome, "failed" among them, gives the error text.
    return "ERROR, update failed !!!";
}

std::string portLogFile(const std::string& logFile, const std::string& port) {
    std::string name;
    for (const char c : port) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (plain) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    const size_t slash = logFile.find_last_of('/');
    const size_t dot = logFile.find_last_of('.');
    // No extension when there is no dot, the last dot is in a directory name or the dot is the
    // first character: "logs.d/update" gives "logs.d/update-NAME".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0)
        return logFile + "-" + name;
    // The name goes before the extension: "update.log" gives "update-dev_ttyUSB0.log".
    return logFile.substr(0, dot) + "-" + name + logFile.substr(dot);
}

// One port: its mailbox, its worker and the thread that drives it.
class Fleet::Port {
public:
    Port(Fleet& fleet, std::string name, std::string logFile)
        : fleet_(fleet), logFile_(std::move(logFile)) {
        state_.port = std::move(name);
        // Makes this Port the window that FleetHost::postMessage receives with the status texts.
        mailbox_.SetOwner(this);
    }
    ~Port() {
        // Waits for the port's thread; the Fleet destructor asks every port to stop before this.
        if (thread_.joinable()) thread_.join();
    }

    void start() { thread_ = std::thread([this] { main(); }); }

    void stop() {
        {
            std::lock_guard<std::mutex> g(lock_);
            // The flag is set under the lock before the notify, so the predicate in runCommand's
            // wait cannot miss it.
            stopRequested_ = true;
        }
        wake_.notify_all();
    }

    // Worker thread (through the host): the newest status text of this port.
    void onStatus() {
        // Runs on the worker's thread; an empty text is queued too and skipped in show.
        std::string text;
        if (const char* t = mailbox_.acquire()) text = t;
        mailbox_.release();
        // Taken at the port's next round: waking it for every text would
        // cost more than the texts themselves with many ports.
        std::lock_guard<std::mutex> g(lock_);
        statuses_.push_back(text);
    }

    void onMessage(const std::string& text) {
        // Each message box goes to every port; only a port whose name appears in quotes in the
        // text marks it, which collectResult reads as a port that did not open.
        if (text.find("'" + state_.port + "'") == std::string::npos) return;
        std::lock_guard<std::mutex> g(lock_);
        messageShown_ = true;
    }

    PortState state() {
        std::lock_guard<std::mutex> g(lock_);
        return state_;
    }

    bool done() {
        std::lock_guard<std::mutex> g(lock_);
        return state_.done;
    }

    PortResult result() {
        std::lock_guard<std::mutex> g(lock_);
        return result_;
    }

private:
    void main() {
        // The worker is built, started, run and stopped on this thread only, and is destroyed when
        // main returns.
        std::unique_ptr<UpdateWorker> worker = makeWorker(state_.port, mailbox_, logFile_, fleet_.shared_);
        PortResult r;
        r.port = state_.port;
        if (!worker->start()) {
            r.reason = "the update worker did not start";
            r.outcome = "failed";
        } else {
            r = runJobs(*worker);
            // Long enough for a TCP link, whose close waits 2 s for the last bytes.
            worker->stop(5000);
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            result_ = r;
            // done is set together with the result under the lock before notify, so the check in
            // Fleet::wait sees both.
            state_.done = true;
        }
        fleet_.notify();
    }

    PortResult runJobs(UpdateWorker& worker) {
        // With the package loaded once for the fleet this only shows it.
        bool interrupted = false;
        int code = runCommand(worker, UpdateWorker::kCmdLoadPackage, interrupted);
        if (code != kPackageLoaded) {
            PortResult r;
            r.port = state_.port;
            // A load cut short by a stop counts as interrupted (130); any other failed load is "no
            // update data" with the reason taken from the settings.
            r.exitStatus = interrupted ? kExitInterrupted : kExitNoUpdateData;
            r.outcome = interrupted ? "failed" : "no update data";
            const Settings& s = settings();
            r.reason = interrupted ? "interrupted" : packageLoadFailure(s.packageFile, s.extraParameters, false);
            return r;
        }
        // Only the first port's package is kept; the later calls change nothing.
        fleet_.keepPackage(worker.package());
        // A stop that came during the load ends the port before the update, with no job-done code.
        if (interrupted) return collectResult(worker, state_.port, -1, true, 0, false);
        const auto started = std::chrono::steady_clock::now();
        code = runCommand(worker, UpdateWorker::kCmdUpdate, interrupted);
        // The time covers the update command only, not the package load.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        bool messageShown = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            messageShown = messageShown_;
        }
        return collectResult(worker, state_.port, code, interrupted, seconds, messageShown);
    }

    // Runs one command to its end; its job-done code, -1 when none came.
    int runCommand(UpdateWorker& worker, int32_t command, bool& interrupted) {
        // Any earlier job-done code is discarded, so the one returned belongs to this command.
        worker.job().takeJobDone();
        if (stopRequested()) {
            interrupted = true;
            return -1;
        }
        // When the command cannot be posted, the job context is read at once without waiting.
        if (!worker.postCommand(command)) return worker.job().takeJobDone();
        std::chrono::steady_clock::time_point stoppedAt;
        for (;;) {
            std::vector<std::string> statuses;
            bool stopNow = false;
            {
                std::unique_lock<std::mutex> g(lock_);
                // The wait ends early only for a stop request not yet handled; once interrupted is
                // set, the predicate stays false, so the loop keeps its 100 ms rounds instead of
                // spinning.
                wake_.wait_for(g, kRoundMs, [&] { return stopRequested_ && !interrupted; });
                statuses.assign(statuses_.begin(), statuses_.end());
                statuses_.clear();
                stopNow = stopRequested_ && !interrupted;
            }
            show(worker, statuses);
            if (stopNow) {
                interrupted = true;
                stoppedAt = std::chrono::steady_clock::now();
                // Command 1 interrupts the running job, which fails and posts its outcome.
                worker.postCommand(UpdateWorker::kCmdReset);
            }
            if (worker.isIdle()) break;
            // Never wait on a worker that cannot finish: a thread that has
            // ended, or a job that outlives its stop request.
            if (!worker.threadRunning()) break;
            if (interrupted && std::chrono::steady_clock::now() - stoppedAt > kInterruptGrace) break;
        }
        // A last drain shows the texts posted after the final round, such as the job's outcome.
        std::vector<std::string> statuses;
        {
            std::lock_guard<std::mutex> g(lock_);
            statuses.assign(statuses_.begin(), statuses_.end());
            statuses_.clear();
        }
        show(worker, statuses);
        return worker.job().takeJobDone();
    }

    bool stopRequested() {
        std::lock_guard<std::mutex> g(lock_);
        return stopRequested_;
    }

    void show(UpdateWorker& worker, const std::vector<std::string>& statuses) {
        std::vector<std::string> lines;
        // The device type is read before the Port's lock is taken.
        const int32_t type = worker.job().facts.deviceType.load();
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const std::string& s : statuses) {
                if (s.empty()) continue;  // the reset's empty text keeps the outcome in view
                state_.status = s;
                const std::string c = componentOfStatus(s);
                if (!c.empty()) state_.component = c;
                const std::string plain = trimmed(stripMarkup(s));
                // Each port has a throttle of its own, so its counting lines are thinned apart
                // from the other ports'.
                if (!plain.empty() && throttle_.pass(plain)) lines.push_back(state_.port + ": " + plain);
            }
            state_.progress = worker.job().progress();
            if (type >= 0) state_.deviceType = hex16(type);
        }
        // The lines are handed over after the Port's lock is released, so the Port's and the
        // Fleet's locks are never held together here.
        fleet_.addLines(lines);
    }

    friend class Fleet;
    Fleet& fleet_;
    std::string logFile_;
    StatusMailbox mailbox_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> statuses_;  // from the worker thread, not yet shown
    bool stopRequested_ = false;
    bool messageShown_ = false;
    PortState state_;
    StatusLineThrottle throttle_;
    PortResult result_;
};

void Fleet::FleetHost::postMessage(WindowHandle window, uint32_t message, uintptr_t, intptr_t) {
    // Job-done messages are taken from each worker's job context instead:
    // they do not say whose job ended.
    if (message == WM_APP_STATUS && window) static_cast<Port*>(window)->onStatus();
}

void Fleet::FleetHost::showMessage(const std::string&, const std::string& text, MessageIcon) {
    // The box is not printed; each port decides from the text whether it names that port.
    for (auto& p : fleet_.ports_) p->onMessage(text);
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
    for (const std::string& p : options_.ports) {
        // Per-port log files are named only when a log file was asked for.
        const std::string log = options_.logFile.empty() ? "" : portLogFile(options_.logFile, p);
        ports_.push_back(std::make_unique<Port>(*this, p, log));
    }
}

Fleet::~Fleet() {
    // Every port is asked to stop first, so the joins below wait at most for the interrupted jobs
    // to end.
    for (auto& p : ports_) p->stop();
    ports_.clear();  // joins every port's thread
    // The host is removed only after every worker has been stopped and its thread joined.
    installHost(nullptr);
}

void Fleet::start() {
    {
        // One package for every port, read-only from here on.
        const UpdateOptions o = updateOptions(settings());
        // The texts of this load go to a mailbox that nothing reads.
        StatusMailbox quietBox;
        JobContext job(quietBox);
        auto pkg = std::make_shared<UpdatePackage>();
        // On a failed load shared_ stays null, and each port's own load command reports the
        // failure.
        if (loadPackage(*pkg, job, o.programPath, o.packageFile, o.verboseLevel) == kPackageLoaded) shared_ = std::move(pkg);
    }
    // Installed before any port starts, so the first status texts and boxes reach it.
    installHost(&host_);
    for (auto& p : ports_) p->start();
}

void Fleet::notify() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // news_ stays set until a wait takes it, so a port that ends before the main thread waits
        // still makes that wait return at once.
        news_ = true;
    }
    changed_.notify_all();
}

void Fleet::addLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    // Shown at the view's next refresh; only a port's end wakes it early.
    std::lock_guard<std::mutex> g(lock_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
}

bool Fleet::wait(uint32_t timeoutMs) {
    {
        std::unique_lock<std::mutex> g(lock_);
        // Returns on a port's end or after timeoutMs; then every port's done flag is checked, so
        // with no ports the answer is true.
        changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return news_; });
        news_ = false;
    }
    for (auto& p : ports_) {
        if (!p->done()) return false;
    }
    return true;
}

void Fleet::stop() {
    for (auto& p : ports_) p->stop();
}

std::vector<std::string> Fleet::takeLines() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
}

std::vector<PortState> Fleet::states() {
    std::vector<PortState> out;
    for (auto& p : ports_) out.push_back(p->state());
    return out;
}

std::vector<PortResult> Fleet::results() {
    std::vector<PortResult> out;
    for (auto& p : ports_) out.push_back(p->result());
    return out;
}

void Fleet::keepPackage(const UpdatePackage& pkg) {
    std::lock_guard<std::mutex> g(lock_);
    // The first package handed over is copied; later calls are ignored.
    if (!package_) package_ = std::make_unique<UpdatePackage>(pkg);
}

}  // namespace korvel::cli
