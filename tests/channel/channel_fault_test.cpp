// Faults on the real channel: a pty whose far end closes in the middle of a
// transfer, a TCP server that accepts and never answers, a TCP port nobody
// listens on. Each must end in its outcome within its bounded time, leave the
// worker idle with the port closed, and the next update in the same worker
// against the simulator's device (tools/sim) must succeed with every block
// verified by the device.
//
// KORVEL_FAULT_RUNS=n repeats every row n times (default 1);
// KORVEL_FAULT_REALTIME=1 runs the silent server's 30 s wake-up on the real
// clock (by default the test holds the clock and moves it by hand);
// KORVEL_FAULT_REPORT=file appends one line per row for the faults table.
//
// Real-time bounds here are generous: they must hold under sanitizers on a
// loaded machine, and catch only a worker that waits far beyond its step.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "channel/channel.h"
#include "common/loopback_listener.h"
#include "common/pty_opener.h"
#include "common/raw_tty.h"
#include "channel/clock.h"
#include "device_server.h"
#include "package/package_builder.h"
#include "package/update_package.h"
#include "platform/host.h"
#include "protocol/commands.h"
#include "protocol/update_job.h"
#include "protocol/update_worker.h"
#include "support/recording_host.h"
#include "support/stepped_clock.h"
#include "ui/status_mailbox.h"

using namespace korvel;
using namespace korvel::sim;
using Clock = std::chrono::steady_clock;
using korvel::test::RecordingHost;
using korvel::test::SteppedClock;

namespace {

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// One row of the faults table: a fault tried a number of times (by default
// KORVEL_FAULT_RUNS), with the healthy updates that followed it in the same
// worker. report() appends it to KORVEL_FAULT_REPORT when that is set.
class Row {
public:
    // What the fault ends in: outcome 1, or the channel's message box.
    enum class Counts { Failures, Boxes };

    explicit Row(std::string name, int runs = envInt("KORVEL_FAULT_RUNS", 1), Counts counts = Counts::Failures)
        : name_(std::move(name)), runs_(runs), counts_(counts) {}

    int runs() const { return runs_; }
    // One try of the fault: the outcome's code (-1 for a box), the time it
    // took, and whether the device's data stayed intact.
    void tried(int result, double ms, bool intact = true) {
        worst_ = std::max(worst_, ms);
        counted_ += counts_ == Counts::Failures ? result == kUpdateFailed : result == -1;
        intact_ = intact_ && intact;
    }
    // The healthy update after the fault; false spoils the row's data.
    void healthy(bool ok) {
        ++healthy_;
        intact_ = ok && intact_;
    }
    bool intact() const { return intact_; }

    void report(const char* unit = "real time") const {
        const char* path = std::getenv("KORVEL_FAULT_REPORT");
        if (!path || !*path) return;
        const std::string outcomes = (counts_ == Counts::Failures ? "1: " : "message box: ") + std::to_string(counted_) +
                                     ", next healthy 0: " + std::to_string(healthy_);
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s | %d | %s | %.0f ms (%s) | %s\n", name_.c_str(), runs_, outcomes.c_str(), worst_, unit,
                         intact_ ? "yes" : "NO");
            std::fclose(f);
        }
    }

private:
    std::string name_;
    int runs_;
    Counts counts_;
    double worst_ = 0;
    int counted_ = 0;
    int healthy_ = 0;
    bool intact_ = true;
};

// Milliseconds on the program's time base (the stepped clock when installed):
// the stamp of each outcome and message box.
std::atomic<bool> stepped{false};
double stamp() {
    if (stepped.load()) return SteppedClock::nowMs();
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()) /
           1e6;
}

// Generous real-time margin for a step that ends by itself: what a
// sanitizer build on a busy two-core machine may add, far below any longer
// protocol wait (identify alone would take 10 s).
constexpr double kLoadedMarginMs = 8000;
// The wake-up wait reads the line one byte at a time with this time-out.
constexpr uint32_t kWakeReadMs = 20;

// Polls cond every 5 ms for up to seconds; true once it holds.
template <typename Cond>
bool eventually(Cond cond, int seconds = 60) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How long a test lets stop wait for the worker thread: it has only to wake
// and return, but a sanitizer build on a busy machine may be slow to do so.
constexpr uint32_t kJoinMs = 10000;

// Test package: a TQD program of six blocks the device wants, the rest
// installed already.
std::vector<uint8_t> image(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 17 + i * 13 + i / 1024);
    return v;
}

DeviceConfig deviceConfig() {
    DeviceConfig c;
    c.role = Role::Clock;
    c.installed = {{WexProgramV2, 0x0210}, {TqdBios, 0x0216}, {WexBios, 0x0216}, {TqdProgramV2, 0x0301}};
    c.powerUpMs = 100;
    c.restartMs = 100;
    c.lingerMs = 300;
    // Re-requests only after a long silence: a worker slowed down by a
    // sanitizer must not see a request twice and answer it twice.
    c.blockWaitMs = 60000;
    return c;
}

// The simulator's device on one descriptor, in a thread of its own.
class Device {
public:
    Device(int fd, DeviceConfig config, const UpdatePackage& pkg) : config_(std::move(config)) {
        thread_ = std::thread([this, fd, &pkg] {
            std::map<int, uint16_t> installed = config_.installed;
            report_ = serveSession(fd, config_, pkg, installed, stop_, monotonicMs() + 120000, &peerClosed_);
            done_.store(true);
        });
    }
    ~Device() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    const SessionReport& report() const { return report_; }

private:
    DeviceConfig config_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    bool peerClosed_ = false;
    SessionReport report_;
    std::thread thread_;
};

// A pty pair: the worker opens the slave by name, the device holds the
// master. The test keeps the terminal side open too: without it the master
// reads EIO until the worker has opened its side, and the device would end
// its session before it began.
struct Pty {
    int master = -1;
    std::string name;
    Pty() {
        tools::Pty p;
        if (!tools::openPty(p, std::nullopt, tools::TerminalSide::KeepOpen)) return;
        if (!tools::setRawTty(p.master, tools::RawMode::Bytes)) {
            ::close(p.master);
            ::close(p.terminal);
            return;
        }
        master = p.master;
        terminal_ = p.terminal;
        name = p.path;
    }
    ~Pty() {
        closeMaster();
        if (terminal_ >= 0) ::close(terminal_);
    }
    void closeMaster() {
        if (master >= 0) ::close(master);
        master = -1;
    }

private:
    int terminal_ = -1;
};

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        int bound = 0;
        fd = tools::listenLoopback(0, 4, &bound);
        port = static_cast<uint16_t>(bound);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    std::string name() const { return "127.0.0.1:" + std::to_string(port); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

class ChannelFaults : public ::testing::Test {
protected:
    void SetUp() override {
        installHost(&host);
        dir = std::filesystem::temp_directory_path() /
              ("korvel-hardening-" + std::to_string(::getpid()) + "-" +
               std::to_string(Clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir);
        PackageSpec spec;
        spec.blockCount = 256;
        spec.components = {{TqdProgramV2, 0x0324, 0x0215, image(6 * 1024 - 300, 1)},
                           {WexProgramV2, 0x0210, 0x0215, image(2000, 2)},
                           {TqdBios, 0x0216, 0x0200, image(1000, 3)},
                           {WexBios, 0x0216, 0x0200, image(900, 4)}};
        const std::vector<uint8_t> bytes = buildContainer(spec);
        const std::string file = (dir / "clock.qxf").string();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::FILE* f = std::fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(loadContainer(pkg, f, 0));
        std::fclose(f);

        options.packageFile = file;
        auto channel = std::make_unique<Channel>();
        channel->setSocketCloseDelay(50);
        this->channel = channel.get();
        worker = std::make_unique<UpdateWorker>(std::move(channel), mailbox, options, host);
        ASSERT_TRUE(worker->start());
        ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdLoadPackage));
        RecordingHost::Outcome e;
        ASSERT_TRUE(host.waitOutcome(++events, e));
        ASSERT_EQ(e.result, kPackageLoaded);
        waitIdleAndClosed();
    }
    void TearDown() override {
        if (worker) {
            EXPECT_EQ(worker->stop(kJoinMs), StopResult::Ended);
        }
        worker.reset();
        installHost(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Idle with the link closed and its I/O loops stopped.
    bool waitIdleAndClosed() {
        return eventually([&] {
            return worker->isIdle() && !channel->isOpen() && !channel->receiveLoopActive() &&
                   !channel->transmitLoopActive();
        });
    }

    // Posts an update on port and waits for its result or message box.
    RecordingHost::Outcome update(const std::string& port, double* tookMs) {
        worker->setRequestedPort(port);
        const double t0 = stamp();
        RecordingHost::Outcome e{-2, "", 0};
        EXPECT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
        EXPECT_TRUE(host.waitOutcome(++events, e)) << "no outcome";
        *tookMs = e.atMs - t0;
        return e;
    }

    // A healthy update on a new pty: succeeds, every block verified.
    bool healthyUpdate() {
        Pty pty;
        if (pty.master < 0) return false;
        Device device(pty.master, deviceConfig(), pkg);
        double ms = 0;
        const RecordingHost::Outcome e = update(pty.name, &ms);
        const bool closed = waitIdleAndClosed();
        eventually([&] { return device.done(); });
        device.finish();
        EXPECT_EQ(e.result, kUpdateSuccessful) << worker->job().takeText(40);
        EXPECT_EQ(device.report().outcome(), 0) << device.report().text();
        EXPECT_TRUE(closed);
        return e.result == kUpdateSuccessful && device.report().outcome() == 0 && closed;
    }

    // The update that a device dropping the link after two blocks ends (at
    // droppedAt, on the stamp's time base): outcome 1 by the step that
    // notices, the wait for the next request (1600 ms), of which a closed
    // line costs at most one 500 ms slice; the worker idle with the port
    // closed; the device with the two blocks it took.
    void expectDroppedAfterTwoBlocks(Row& row, const RecordingHost::Outcome& e, double droppedAt,
                                     const Device& device) {
        EXPECT_EQ(e.result, kUpdateFailed) << e.text;
        const double ms = e.atMs - droppedAt;
        EXPECT_LT(ms, kServeRequestWaitMs + ChannelBase::kSliceMs + kLoadedMarginMs);
        EXPECT_TRUE(waitIdleAndClosed());
        EXPECT_EQ(device.report().received, 2u) << device.report().text();
        row.tried(e.result, ms, device.report().mismatched == 0);
    }

    std::filesystem::path dir;
    RecordingHost host{stamp};
    StatusMailbox mailbox;
    UpdateOptions options;
    UpdatePackage pkg;
    Channel* channel = nullptr;
    std::unique_ptr<UpdateWorker> worker;
    size_t events = 0;
};

DeviceConfig droppingAfterTwoBlocks() {
    DeviceConfig c = deviceConfig();
    c.faults.dropAfterBlocks = 2;
    return c;
}

TEST_F(ChannelFaults, PtyWhoseFarEndClosesMidTransfer) {
    Row row("pty whose far end closes after 2 blocks");
    for (int run = 0; run < row.runs(); ++run) {
        Pty pty;
        ASSERT_GE(pty.master, 0);
        std::atomic<bool> closedFarEnd{false};
        std::atomic<double> droppedAt{0};
        std::unique_ptr<Device> device = std::make_unique<Device>(pty.master, droppingAfterTwoBlocks(), pkg);
        // Once the device has dropped, its side of the pty goes away.
        std::thread closer([&] {
            eventually([&] { return device->done(); }, 120);
            pty.closeMaster();
            droppedAt.store(stamp());
            closedFarEnd.store(true);
        });
        double ms = 0;
        const RecordingHost::Outcome e = update(pty.name, &ms);
        closer.join();
        EXPECT_TRUE(closedFarEnd.load());
        expectDroppedAfterTwoBlocks(row, e, droppedAt.load(), *device);
        device.reset();
        row.healthy(healthyUpdate());
    }
    row.report();
}

TEST_F(ChannelFaults, TcpPeerClosesMidTransfer) {
    Row row("TCP peer closes after 2 blocks");
    for (int run = 0; run < row.runs(); ++run) {
        Listener server;
        ASSERT_NE(server.port, 0);
        std::unique_ptr<Device> device;
        std::mutex deviceLock;
        std::atomic<double> droppedAt{0};
        std::thread peer([&] {
            const int fd = server.accept();
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> g(deviceLock);
                device = std::make_unique<Device>(fd, droppingAfterTwoBlocks(), pkg);
            }
            eventually([&] { return device->done(); }, 120);
            ::close(fd);
            droppedAt.store(stamp());
        });
        const size_t boxesBefore = events;
        double ms = 0;
        const RecordingHost::Outcome e = update(server.name(), &ms);
        peer.join();
        EXPECT_EQ(host.outcomeCount(), boxesBefore + 1) << "no message box for a peer that went away";
        ASSERT_TRUE(device);
        expectDroppedAfterTwoBlocks(row, e, droppedAt.load(), *device);
        device.reset();
        row.healthy(healthyUpdate());
    }
    row.report();
}

// A device server whose port is busy accepts and closes at once, again and
// again. Every update ends in outcome 1 within moments and says why; none
// costs the worker its thread, so the next one runs too.
TEST_F(ChannelFaults, TcpServerThatAcceptsAndClosesAtOnce) {
    Row row("TCP server accepts and closes at once (busy port), 20 updates in a row", 20);
    Listener server;
    ASSERT_NE(server.port, 0);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done.load()) {
            pollfd p{server.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = server.accept();
            if (fd >= 0) ::close(fd);
        }
    });
    for (int i = 0; i < row.runs(); ++i) {
        SCOPED_TRACE(i);
        double ms = 0;
        const RecordingHost::Outcome e = update(server.name(), &ms);
        EXPECT_EQ(e.result, kUpdateFailed) << e.text;
        row.tried(e.result, ms);
        // Bounded by the link's start and stop, not by a protocol wait.
        EXPECT_LT(ms, 5000.0);
        EXPECT_EQ(worker->job().failureReason().rfind("wake-up: ", 0), 0u) << worker->job().failureReason();
        EXPECT_TRUE(waitIdleAndClosed());
    }
    done.store(true);
    closer.join();
    row.healthy(healthyUpdate());
    EXPECT_TRUE(row.intact());
    row.report();
}

// A loopback server that accepts one connection and never answers: it reads
// (and drops) what it gets, or reads nothing until the PC has gone idle; then
// it drains, so that the PC's close, queued behind the unread bytes, arrives.
class SilentPeer {
public:
    SilentPeer(Listener& server, bool reads) : listenerFd_(server.fd) {
        thread_ = std::thread([this, &server, reads] {
            const int fd = server.accept();
            if (fd < 0) return;
            char buf[4096];
            if (!reads) {
                while (!pcIdle_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                heard_ += static_cast<size_t>(n);
            }
            gone_.store(true);
            ::close(fd);
        });
    }
    ~SilentPeer() {
        // A test that ended early: no connection may ever come.
        if (thread_.joinable()) ::shutdown(listenerFd_, SHUT_RDWR);
        join();
    }
    // The PC has gone idle with its link closed; waits for the peer to end.
    void join() {
        pcIdle_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool gone() const { return gone_.load(); }
    size_t heard() const { return heard_.load(); }

private:
    std::atomic<bool> gone_{false};
    std::atomic<bool> pcIdle_{false};
    std::atomic<size_t> heard_{0};
    int listenerFd_;
    std::thread thread_;
};

class SilentServer : public ChannelFaults, public ::testing::WithParamInterface<bool> {
protected:
    // The 30 s wake-up wait runs on a held clock that only the test moves,
    // so the protocol time to the outcome is exact however slowly the
    // machine runs. Steps the held clock through the wait: to one
    // millisecond before its deadline, where the connect must not have
    // given up yet, then past it.
    void stepThroughTheWakeUpWait(SteppedClock& clock) {
        // The worker is parked in a byte read on held time once that read
        // has looked at the clock after its first slice; before that come
        // at most three reads (elapsed time, the read's start and its
        // deadline). Nothing else in this process reads the clock.
        auto parked = [] {
            const uint64_t before = SteppedClock::reads();
            return eventually([&] { return SteppedClock::reads() >= before + 4; });
        };
        // The wait has begun: its first pass shows the full bar.
        EXPECT_TRUE(eventually([&] { return worker->job().progress() == 100; }));
        EXPECT_TRUE(parked());
        clock.advance(kConnectTimeoutMs - 1);
        // One millisecond before the deadline the bar is down to 0, and
        // the connect has not given up.
        EXPECT_TRUE(eventually([&] { return worker->job().progress() == 0; }));
        EXPECT_TRUE(parked());
        EXPECT_EQ(host.outcomeCount(), events - 1) << "gave up before its deadline";
        // The byte read in progress then ends, and the deadline has passed.
        clock.advance(kWakeReadMs);
    }
};

TEST_P(SilentServer, AcceptsAndNeverAnswers) {
    const bool reads = GetParam();
    const bool realTime = envInt("KORVEL_FAULT_REALTIME", 0) != 0;
    Row row(reads ? "TCP server accepts, reads, never answers" : "TCP server accepts, never reads nor answers");
    for (int run = 0; run < row.runs(); ++run) {
        Listener server;
        ASSERT_NE(server.port, 0);
        SilentPeer silent(server, reads);
        std::unique_ptr<SteppedClock> clock;
        if (!realTime) {
            clock = std::make_unique<SteppedClock>();
            stepped.store(true);
        }
        worker->setRequestedPort(server.name());
        const double t0 = stamp();
        ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
        ++events;
        if (clock) stepThroughTheWakeUpWait(*clock);
        RecordingHost::Outcome e{-2, "", 0};
        EXPECT_TRUE(host.waitOutcome(events, e, 120)) << "no outcome";
        const double ms = e.atMs - t0;
        // Closing the link runs on time that passes again.
        if (clock) clock->release();
        const bool closed = waitIdleAndClosed();
        clock.reset();
        stepped.store(false);
        silent.join();
        EXPECT_EQ(e.result, kUpdateFailed);
        EXPECT_GE(ms, kConnectTimeoutMs);
        // Held time moves only by the test's steps: nothing beyond the wait.
        EXPECT_LE(ms, kConnectTimeoutMs + (realTime ? kLoadedMarginMs : kWakeReadMs));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(silent.gone()) << "the PC closed its socket";
        EXPECT_GT(silent.heard(), 0u) << "the wake-up stream went out";
        row.tried(e.result, ms);
        row.healthy(healthyUpdate());
    }
    row.report(realTime ? "real time" : "held clock");
}

INSTANTIATE_TEST_SUITE_P(ReadingOrNot, SilentServer, ::testing::Bool());

TEST_F(ChannelFaults, TcpPortNobodyListensOn) {
    Row row("TCP port nobody listens on", envInt("KORVEL_FAULT_RUNS", 1), Row::Counts::Boxes);
    for (int run = 0; run < row.runs(); ++run) {
        std::string name;
        {
            Listener gone;  // a free port, closed again
            name = gone.name();
        }
        double ms = 0;
        const RecordingHost::Outcome e = update(name, &ms);
        // The channel's box with the OS error, then the worker's; no outcome.
        EXPECT_EQ(e.result, -1);
        EXPECT_EQ(e.text, "ATTENTION:  System error #111\n\nConnection refused");
        RecordingHost::Outcome second{};
        EXPECT_TRUE(host.waitOutcome(++events, second));
        EXPECT_EQ(second.result, -1);
        EXPECT_EQ(second.text, "can't open port '" + name + "' at 9600 Bd");
        ms = second.atMs - (e.atMs - ms);
        EXPECT_TRUE(waitIdleAndClosed());
        row.tried(e.result, ms);
        row.healthy(healthyUpdate());
    }
    row.report();
}

}  // namespace
