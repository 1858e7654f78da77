// Several devices at once: one update worker per port, each on a thread of
// its own that drives it from package load to result, so that a device that
// fails, hangs or goes away never holds up another. The main thread only
// shows what the ports report and passes a stop request on to all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/report.h"
#include "platform/host.h"

namespace korvel {
class StatusMailbox;
class UpdateWorker;
struct UpdatePackage;
}  // namespace korvel

namespace korvel::cli {

// Exit codes of one port (and of the program with one port).
inline constexpr int kExitSuccessful = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNoUpdatePossible = 2;
inline constexpr int kExitNoUpdateData = 3;
inline constexpr int kExitPortNotOpened = 4;
inline constexpr int kExitNoAnswer = 5;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitUsage = 64;

// The one place where a port's update worker is built. statusMailbox
// receives its status texts; logFile "" for no traffic log.
std::unique_ptr<UpdateWorker> makeWorker(const std::string& port, StatusMailbox& statusMailbox,
                                         const std::string& logFile,
                                         std::shared_ptr<const UpdatePackage> shared = nullptr);

// The OS's reason a port did not open, and what to do about it; "" when
// there is none to tell.
std::string openFailureText(UpdateWorker& worker, const std::string& port);

// A job's end. code: the job-done code of the update (-1: none came, the
// command never ran); interrupted: a signal asked the program to stop.
PortResult collectResult(UpdateWorker& worker, const std::string& port, int code, bool interrupted,
                         double seconds, bool messageShown);

// The outcome as the status line shows it ("Update successful", ...), for
// the outcome lines of --quiet and the summary.
std::string outcomeText(const PortResult& r);

// What one port shows while it runs; a copy for the view.
struct PortState {
    std::string port;
    std::string deviceType;  // "206B", "" not yet known
    std::string component;   // the component being sent, "" none yet
    std::string status;      // the newest status text, with its markup
    int32_t progress = -1;
    bool done = false;
};

struct FleetOptions {
    std::vector<std::string> ports;
    std::string logFile;  // each port gets its own file named after it
};

class Fleet {
public:
    explicit Fleet(FleetOptions options);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Starts every port's update at once.
    void start();
    // Waits up to timeoutMs, less when a port ends; returns whether every port is done.
    bool wait(uint32_t timeoutMs);
    // Asks every port to stop its update.
    void stop();
    // The piped status lines ("PORT: text") since the last call, in order.
    std::vector<std::string> takeLines();
    std::vector<PortState> states();
    // The results once every port is done, in the order of the ports.
    std::vector<PortResult> results();
    // A copy of the first loaded package (null when no port loaded one).
    // Read it once every port is done.
    const UpdatePackage* package() const { return package_.get(); }

private:
    class Port;
    class FleetHost : public Host {
    public:
        explicit FleetHost(Fleet& fleet) : fleet_(fleet) {}
        // A port that does not open shows a box naming it: noted for that port, not printed.
        void showMessage(const std::string& title, const std::string& text, MessageIcon icon) override;
        void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
        WindowHandle mainWindow() override { return nullptr; }

    private:
        Fleet& fleet_;
    };
    void notify();
    void addLines(const std::vector<std::string>& lines);
    void keepPackage(const UpdatePackage& pkg);

    FleetOptions options_;
    FleetHost host_{*this};
    std::vector<std::unique_ptr<Port>> ports_;
    std::mutex lock_;  // guards what the ports hand over below
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool news_ = false;
    std::unique_ptr<UpdatePackage> package_;
    // Loaded once at the start and read by every port's worker; null when
    // the load failed, so each port reports its own failure.
    std::shared_ptr<const UpdatePackage> shared_;
};

// The traffic log of one of several ports: the port's name, made fit for a
// file name, before the extension ("update.log", "/dev/ttyUSB0" gives
// "update-dev_ttyUSB0.log").
std::string portLogFile(const std::string& logFile, const std::string& port);

}  // namespace korvel::cli
