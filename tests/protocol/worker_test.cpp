// The update worker in process, against an in-memory link and a scripted
// device: command queue and interruption, stop, whole updates with their
// outcomes, request resolution, the refusals that protect the device, and
// two updates at once in one process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "channel/clock.h"
#include "channel/thread_exception.h"
#include "fake_device.h"
#include "memory_link.h"
#include "package/package_builder.h"
#include "package/package_layout.h"
#include "platform/host.h"
#include "protocol/commands.h"
#include "protocol/transfer.h"
#include "protocol/update_job.h"
#include "protocol/update_worker.h"
#include "support/recording_host.h"
#include "support/stepped_clock.h"
#include "ui/status_mailbox.h"

namespace korvel {

// Reaches the worker's jobs directly, on the test thread, without its thread.
class UpdateWorkerTestAccess {
public:
    static UpdatePackage& package(UpdateWorker& w) { return *w.ownPackage_; }
    static DeviceState& device(UpdateWorker& w) { return w.session_.device_; }
    static StepResult serveRequest(UpdateWorker& w) { return w.session_.serveRequest(); }
    static void setComponent(UpdateWorker& w, uint8_t k) { w.session_.componentInProgress_ = k; }
    static void fillQueue(UpdateWorker& w) {
        LockGuard g(w.queueLock_);
        w.readIndex_ = 0;
        w.writeIndex_ = UpdateWorker::kQueueSize - 1;
    }
};

}  // namespace korvel

using namespace korvel;
using namespace korvel::test;
using Access = korvel::UpdateWorkerTestAccess;

namespace {

// Polls cond every 5 ms for up to a minute: a generous bound, so that a
// sanitizer build on a busy machine still gets there.
template <typename Cond>
bool eventually(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How long a test lets stop wait for the worker thread: it has only to wake
// and return, but a sanitizer build on a busy machine may be slow to do so.
constexpr uint32_t kJoinMs = 10000;

std::vector<uint8_t> image(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 1024);
    return v;
}

// A loft-clock package: TQD program 3 blocks, WEX program 2 blocks, TQD and
// WEX BIOS one block each; with 320 blocks also a ZMS program of 2 blocks.
PackageSpec clockPackage(uint16_t blockCount = 256, bool withZms = false) {
    PackageSpec spec;
    spec.blockCount = blockCount;
    spec.components.push_back({TqdProgramV2, 0x0324, 0x0215, image(3 * 1024 - 100, 1)});
    spec.components.push_back({WexProgramV2, 0x0210, 0x0215, image(2 * 1024, 2)});
    if (blockCount >= 256) {
        spec.components.push_back({TqdBios, 0x0216, 0x0200, image(1000, 3)});
        spec.components.push_back({WexBios, 0x0216, 0x0200, image(900, 4)});
    }
    if (withZms) spec.components.push_back({ZmsProgram, 0x0107, 0x0100, image(2 * 1024, 5)});
    return spec;
}

PackageSpec stationPackage() {
    PackageSpec spec;
    spec.blockCount = 320;
    spec.components.push_back({ZmsProgram, 0x0107, 0x0100, image(2 * 1024, 5)});
    return spec;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        installHost(&host);
        packagePath = (std::filesystem::temp_directory_path() /
                       ("korvel-worker-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pkg"))
                          .string();
    }
    void TearDown() override {
        worker.reset();
        installHost(nullptr);
        std::error_code ec;
        std::filesystem::remove(packagePath, ec);
    }

    void writePackage(const PackageSpec& spec) {
        const std::vector<uint8_t> bytes = buildContainer(spec);
        ASSERT_FALSE(bytes.empty());
        std::ofstream(packagePath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        options.packageFile = packagePath;
        if (worker) worker->setOptions(options);
    }

    // A started worker over a fresh in-memory link.
    void makeWorker() {
        auto owned = std::make_unique<MemoryLink>();
        link = owned.get();
        worker = std::make_unique<UpdateWorker>(std::move(owned), mailbox, options, host);
        ASSERT_TRUE(worker->start());
    }

    void loadPackage(const PackageSpec& spec, int expected = kPackageLoaded) {
        writePackage(spec);
        ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdLoadPackage));
        ASSERT_EQ(host.waitResults(++posted).back(), expected);
        waitIdle();
    }

    void waitIdle() {
        ASSERT_TRUE(eventually([&] { return worker->isIdle(); }));
    }

    int runUpdate() {
        if (!worker->postCommand(UpdateWorker::kCmdUpdate)) return -1;
        const std::vector<int> r = host.waitResults(++posted, 60);
        waitIdle();
        return r.size() == posted ? r.back() : -1;
    }

    std::string status() {
        const char* t = mailbox.acquire();
        std::string s = t ? t : "";
        if (t) mailbox.release();
        return s;
    }

    RecordingHost host;
    StatusMailbox mailbox;
    UpdateOptions options;
    std::string packagePath;
    MemoryLink* link = nullptr;
    std::unique_ptr<UpdateWorker> worker;
    size_t posted = 0;
};

// The block frame the device should receive for stored block s.
void expectBlockFrame(const SentFrame& f, const UpdatePackage& pkg, int kindByte, uint8_t block, int stored) {
    ASSERT_EQ(f.command, CMD_BLOCK);
    size_t at = 0;
    if (kindByte >= 0) {
        ASSERT_GE(f.data.size(), 1u);
        EXPECT_EQ(f.data[at++], kindByte);
    }
    ASSERT_EQ(f.data.size(), at + 1 + kBlockRecordSize);
    EXPECT_EQ(f.data[at++], block);
    EXPECT_TRUE(std::equal(f.data.begin() + at, f.data.end(), pkg.block(stored))) << "stored block " << stored;
}

TEST_F(WorkerTest, CommandsWithoutJobAndStopResults) {
    // Never started: nothing to stop.
    {
        UpdateWorker idle(std::make_unique<MemoryLink>(), mailbox, options, host);
        EXPECT_EQ(idle.stop(1000), StopResult::NoThread);
    }
    makeWorker();
    EXPECT_FALSE(worker->postCommand(2));
    EXPECT_FALSE(worker->postCommand(0));
    EXPECT_FALSE(worker->postCommand(5));
    EXPECT_TRUE(worker->isIdle());

    Access::fillQueue(*worker);
    EXPECT_FALSE(worker->postCommand(UpdateWorker::kCmdLoadPackage)) << "nine entries wait: the queue is full";

    EXPECT_EQ(worker->stop(kJoinMs), StopResult::Ended);
    EXPECT_FALSE(link->isOpen());
}

TEST_F(WorkerTest, LinkThatFailsToStartNeverLeavesACommandWaiting) {
    makeWorker();
    loadPackage(clockPackage());
    // The link's loops do not start: the update fails at once and says why;
    // the thread ends, but the next command starts it again and runs.
    link->failStarts(1);
    EXPECT_EQ(runUpdate(), kUpdateFailed);
    EXPECT_EQ(worker->job().failureReason().rfind("wake-up: ", 0), 0u) << worker->job().failureReason();
    for (int i = 0; i < 300 && worker->threadRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(worker->threadRunning());

    DeviceModel clock;
    clock.plan = {{TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.attach(*link);
    EXPECT_EQ(runUpdate(), kUpdateSuccessful);
    EXPECT_TRUE(worker->threadRunning());

    // A stopped worker runs nothing more: an update posted to it ends at once with outcome 1.
    EXPECT_EQ(worker->stop(1000), StopResult::Ended);
    EXPECT_FALSE(worker->postCommand(UpdateWorker::kCmdUpdate));
    EXPECT_EQ(host.waitResults(++posted).back(), kUpdateFailed);
}

TEST_F(WorkerTest, LoadDoesNotOpenThePortAndUpdateClosesItAgain) {
    makeWorker();
    loadPackage(clockPackage());
    EXPECT_TRUE(link->sent().empty());
    EXPECT_FALSE(link->isOpen()) << "the package load needs no port";

    DeviceModel clock;
    clock.plan = {{TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.attach(*link);
    worker->setRequestedPort("127.0.0.1:2101");
    EXPECT_EQ(runUpdate(), kUpdateSuccessful);
    EXPECT_EQ(link->portName(), "127.0.0.1:2101");
    // The worker reports idle, then closes the port.
    EXPECT_TRUE(eventually([&] { return !link->isOpen(); })) << "closed when the worker went idle";
    EXPECT_EQ(link->maxChunk(), link->bytesForDuration(50)) << "the wake-up piece size stays";
}

TEST_F(WorkerTest, LoftClockWithTwoComponentsIsReidentifiedBetweenThem) {
    makeWorker();
    loadPackage(clockPackage());
    DeviceModel clock;
    clock.plan = {{WexProgramV2, 94}, {WexProgramV2, 95, true},  // WEX program counts down from 95
                  {TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.attach(*link);

    EXPECT_EQ(runUpdate(), kUpdateSuccessful);
    EXPECT_EQ(status(), kStatusSuccessful);
    EXPECT_EQ(worker->job().takeProgress(), -1) << "the bar disappears after the animation";

    const UpdatePackage& pkg = Access::package(*worker);
    const std::vector<SentFrame> blocks = device.blocks();
    ASSERT_EQ(blocks.size(), 5u);
    expectBlockFrame(blocks[0], pkg, 0xF3, 94, 129);
    expectBlockFrame(blocks[1], pkg, 0xF3, 95, 128);
    expectBlockFrame(blocks[2], pkg, 0xF4, 2, 2);
    expectBlockFrame(blocks[4], pkg, 0xF4, 0, 0);
    // Initial identify pair, then a second pair after each finished component.
    EXPECT_EQ(device.frames(CMD_IDENTIFY), 6);
    EXPECT_EQ(device.frames(CMD_STATE), 3);

    const std::string text = worker->job().takeText(100);
    EXPECT_EQ(text.find("current   TQD App: "), text.rfind("current   TQD App: ")) << "one current-state report";
    EXPECT_NE(text.find("current   WEX BIOS:"), std::string::npos) << "device type 0x206B shows the BIOS lines";
    EXPECT_NE(text.find("update WEX Program (v2)  ok\r\nupdate TQD Program (v2)  ok\r\n\r\nUpdate process "
                        "terminates successful\r\n\r\n\r\nnew state WEX App: "),
              std::string::npos)
        << text;
}

TEST_F(WorkerTest, ClubStationPaths) {
    struct Case {
        const char* name;
        PackageSpec package;
        std::vector<BlockRequest> stationPlan;
        bool clockBehind;
        int outcome;
        bool activation, relayed;
    };
    const Case cases[] = {
        {"station updated", stationPackage(), {{ZmsProgram, 1}, {ZmsProgram, 0}}, false, kUpdateSuccessful, true, false},
        {"station wants nothing, station package", stationPackage(), {}, false, kNoUpdatePossible, false, false},
        {"station wants nothing, clock package", clockPackage(320, true), {}, true, kUpdateSuccessful, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posted = 0;
        host.clear();
        makeWorker();
        loadPackage(c.package);
        DeviceModel station;
        station.type = kDeviceTypeClubStation;
        station.plan = c.stationPlan;
        FakeDevice device(station);
        if (c.clockBehind) {
            DeviceModel clock;
            clock.plan = {{TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
            device.setRelayTarget(clock);
        }
        device.attach(*link);
        EXPECT_EQ(runUpdate(), c.outcome);
        const std::string text = worker->job().takeText(100);
        EXPECT_EQ(text.find("needs to activate the") != std::string::npos, c.activation) << text;
        EXPECT_EQ(text.find("- Disconnect the Halden Club Station") != std::string::npos, c.relayed) << text;
        EXPECT_EQ(device.frames(CMD_RELAY), c.relayed ? 1 : 0);
        if (c.outcome == kNoUpdatePossible) {
            EXPECT_NE(text.find("No update blocks have been requested\r\n"), std::string::npos);
            EXPECT_EQ(status(), kStatusNoUpdate);
        }
        worker.reset();
    }
}

// The identify and state requests as the worker sends them: PC version,
// the constant bytes, the device type (given, or by package size) and the
// header ranges, for the defaults and for -pc=0100 -devtyp=2070.
TEST_F(WorkerTest, RequestsCarryVersionTypeAndHeaderRanges) {
    struct Case {
        const char* name;
        uint16_t blocks;
        uint16_t pcVersion, deviceType;
        std::vector<uint8_t> identifyStart;  // the 7 bytes before the header piece
        bool biosPiece;                      // header 0x380..0x3BF follows 0x000..0x0FF
    };
    const Case cases[] = {
        {"defaults, 96 blocks", 96, 0x0200, 0, {0x02, 0x00, 0x28, 0x03, 0x07, 0x00, 0x00}, true},
        {"defaults, 256 blocks", 256, 0x0200, 0, {0x02, 0x00, 0x28, 0x03, 0x07, 0x20, 0x6B}, true},
        {"-pc=0100 -devtyp=2070", 256, 0x0100, 0x2070, {0x01, 0x00, 0x28, 0x03, 0x07, 0x20, 0x70}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.pcVersion = c.pcVersion;
        options.deviceType = c.deviceType;
        makeWorker();
        PackageSpec spec;
        if (c.blocks == 96) {
            spec.blockCount = 96;
            spec.components.push_back({TqdProgramV2, 0x0324, 0x0215, image(3 * 1024, 1)});
        } else {
            spec = clockPackage(c.blocks);
        }
        spec.header.resize(1024);
        for (size_t i = 0; i < spec.header.size(); ++i) spec.header[i] = static_cast<uint8_t>(i * 7 + 3);
        loadPackage(spec);
        FakeDevice device(DeviceModel{});  // wants nothing
        device.attach(*link);
        EXPECT_EQ(runUpdate(), kNoUpdatePossible);
        const uint8_t* header = Access::package(*worker).header;
        std::vector<uint8_t> identify = c.identifyStart;
        identify.insert(identify.end(), header + 0x100, header + 0x120);
        std::vector<uint8_t> state(header, header + 0x100);
        if (c.biosPiece) state.insert(state.end(), header + 0x380, header + 0x3C0);
        int identifies = 0, states = 0;
        for (const SentFrame& f : link->sentFrames()) {
            if (f.command == CMD_IDENTIFY) {
                ++identifies;
                EXPECT_EQ(f.data, identify);
            }
            if (f.command == CMD_STATE) {
                ++states;
                EXPECT_EQ(f.data, state);
            }
        }
        EXPECT_EQ(identifies, 2) << "a good reply, then the confirming exchange";
        EXPECT_EQ(states, 1);
        worker.reset();
    }
}

TEST_F(WorkerTest, SecondUpdateInterruptsTheFirstThenRuns) {
    makeWorker();
    loadPackage(clockPackage());
    DeviceModel clock;
    clock.plan = {{TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.answerWake = false;
    device.attach(*link);

    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
    // The first update polls for a stop within its first wake-up pass.
    ASSERT_TRUE(eventually([&] { return worker->job().interruptLevel.load() == 0xFFFF; }));
    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate)) << "the running update is interrupted";
    device.answerWake = true;  // the second update's wake-up stream is answered
    posted += 2;
    const std::vector<int> results = host.waitResults(posted, 60);
    ASSERT_EQ(results.size(), posted);
    EXPECT_EQ(results[posted - 2], kUpdateFailed);
    EXPECT_EQ(results[posted - 1], kUpdateSuccessful);
    EXPECT_EQ(device.blocks().size(), 1u);
}

TEST_F(WorkerTest, StopDuringTransferFailsTheJobAndClosesTheLink) {
    makeWorker();
    loadPackage(clockPackage());
    DeviceModel clock;
    clock.plan = {{TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.stallAfterBlocks = 1;  // then silent: the worker waits for the next request
    device.attach(*link);
    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
    ASSERT_TRUE(eventually([&] { return !device.blocks().empty(); }));
    ASSERT_EQ(device.blocks().size(), 1u);

    EXPECT_EQ(worker->stop(kJoinMs), StopResult::Ended);
    EXPECT_EQ(host.waitResults(posted + 1).back(), kUpdateFailed);
    EXPECT_FALSE(link->isOpen());
    EXPECT_EQ(worker->threadExitCode(), 0);
}

TEST_F(WorkerTest, LinkStoppedUnderABlockedJobEndsTheThreadWithCode3) {
    makeWorker();
    loadPackage(clockPackage());
    DeviceModel clock;
    FakeDevice device(clock);
    device.answerWake = false;
    device.attach(*link);
    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
    // The wake-up wait has begun.
    ASSERT_TRUE(eventually([&] { return worker->job().progress() >= 0; }));
    link->failWaitsWithStop(true);  // what a closing channel does to a waiting caller
    EXPECT_TRUE(eventually([&] { return worker->threadExitCode() != 0; }));
    EXPECT_EQ(worker->threadExitCode(), 3);
    EXPECT_EQ(host.waitResults(posted + 1, 1).size(), posted) << "no outcome is posted";
    EXPECT_EQ(worker->stop(kJoinMs), StopResult::Ended);
}

TEST_F(WorkerTest, UpdateWithoutLoadedPackageSendsNothing) {
    makeWorker();
    // A file that is no package: the load fails and leaves partial data.
    options.packageFile = packagePath;
    worker->setOptions(options);
    std::ofstream(packagePath, std::ios::binary) << std::string(1024 + 5000, '\x42');
    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdLoadPackage));
    ASSERT_EQ(host.waitResults(++posted).back(), kNoUpdateData);
    waitIdle();

    FakeDevice device(DeviceModel{});
    device.attach(*link);
    EXPECT_EQ(runUpdate(), kUpdateFailed);
    EXPECT_TRUE(link->sent().empty());
    EXPECT_EQ(link->portName(), "") << "the port was never opened";
    EXPECT_TRUE(host.boxes().empty());
    EXPECT_EQ(worker->job().takeText(100), kNoPackageText);
    EXPECT_EQ(status(), kStatusFailed);
}

TEST_F(WorkerTest, ReplacedPackageFileIsReloadedWithoutDeviceTraffic) {
    makeWorker();
    loadPackage(clockPackage());
    // A different modification time, as after the file was replaced.
    std::filesystem::last_write_time(packagePath,
                                     std::filesystem::last_write_time(packagePath) - std::chrono::hours(1));
    EXPECT_EQ(runUpdate(), kPackageLoaded);
    EXPECT_TRUE(link->sent().empty());
    EXPECT_FALSE(link->isOpen());
}

TEST_F(WorkerTest, EchoingLineUpdatesWithEchoSuppression) {
    options.echo = true;
    makeWorker();
    loadPackage(clockPackage());
    link->setEcho(true);
    DeviceModel clock;
    clock.plan = {{TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    FakeDevice device(clock);
    device.attach(*link);
    EXPECT_EQ(runUpdate(), kUpdateSuccessful);
    EXPECT_EQ(device.blocks().size(), 3u);
}

TEST_F(WorkerTest, SilentDeviceFailsTheConnectAfterTheWait) {
    makeWorker();
    loadPackage(clockPackage());
    FakeDevice device(DeviceModel{});
    device.answerWake = false;
    device.attach(*link);
    // The 30 s wait runs on held time that only the test moves; the
    // in-memory link's reads wait in real time, so the wake-up loop keeps
    // looking at the clock.
    SteppedClock clock;
    ASSERT_TRUE(worker->postCommand(UpdateWorker::kCmdUpdate));
    ++posted;
    ASSERT_TRUE(eventually([&] { return worker->job().progress() == 100; }));
    clock.advance(kConnectTimeoutMs - 1);
    // A millisecond before the deadline: the bar is down, no outcome yet.
    ASSERT_TRUE(eventually([&] { return worker->job().progress() == 0; }));
    EXPECT_EQ(host.waitResults(posted, 0).size(), posted - 1) << "gave up before its deadline";
    clock.advance(1);
    const std::vector<int> results = host.waitResults(posted, 60);
    clock.release();
    waitIdle();
    ASSERT_EQ(results.size(), posted);
    EXPECT_EQ(results.back(), kUpdateFailed);
    EXPECT_EQ(device.frames(CMD_IDENTIFY), 0);
    const std::vector<uint8_t> sent = link->sent();
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](uint8_t b) { return b == kWakeUpByte; }));
}

// One request step, straight on the test thread.
class RequestTest : public WorkerTest {
protected:
    void prepare(const PackageSpec& spec) {
        auto owned = std::make_unique<MemoryLink>();
        link = owned.get();
        worker = std::make_unique<UpdateWorker>(std::move(owned), mailbox, options, host);
        const std::vector<uint8_t> bytes = buildContainer(spec);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
        ASSERT_TRUE(loadContainer(Access::package(*worker), f, 0));
        std::fclose(f);
        link->configureAndOpen("test", 9600, 'N', 8, 1);
    }
};

TEST_F(RequestTest, RequestsMapToStoredBlocks) {
    struct Case {
        uint16_t count;
        uint8_t kind, block;
        int stored;    // -1: no frame
        int kindByte;  // -1: none
        StepResult step;
    };
    const Case cases[] = {
        {256, 0, 2, 2, -1, StepResult::Served},         // kind 0 resolves to the TQD program (3 blocks)
        {256, 0, 0, 0, -1, StepResult::ComponentDone},
        {256, 1, 95, 128, -1, StepResult::ComponentDone},
        {256, 2, 1, 1, -1, StepResult::Served},
        {256, 3, 94, 129, 0xF3, StepResult::Served},
        {256, 4, 1, 1, 0xF4, StepResult::Served},
        {256, 5, 95, 224, 0xF5, StepResult::ComponentDone},
        {256, 6, 0, 96, 0xF6, StepResult::ComponentDone},
        {320, 7, 1, 257, 0xF7, StepResult::Served},
        {256, 8, 3, -1, -1, StepResult::Served},        // a kind the layout does not serve: no frame
        {96, 0, 10, 10, -1, StepResult::Served},
        {96, 3, 0, 95, 0xF3, StepResult::Served},
        {96, 4, 0, 0, 0xF4, StepResult::ComponentDone},
        {96, 5, 3, -1, -1, StepResult::Served},
        // Outside the component's region: refused, nothing read or sent.
        {96, 0, 96, -1, -1, StepResult::Failed},
        {256, 3, 96, -1, -1, StepResult::Failed},
        {256, 6, 40, -1, -1, StepResult::Failed},
        {256, 7, 3, -1, -1, StepResult::Served},  // no ZMS region in a 256-block layout: no frame
        {320, 7, 64, -1, -1, StepResult::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " blocks, kind " << int(c.kind) << ", block " << int(c.block));
        PackageSpec spec = c.count == 96 ? PackageSpec{} : clockPackage(c.count, c.count == 320);
        if (c.count == 96) {
            spec.blockCount = 96;
            spec.components.push_back({TqdProgramV2, 0x0324, 0x0215, image(3 * 1024, 1)});
        }
        prepare(spec);
        if (c.kind) {
            link->feedFrame(CMD_BLOCK_REQUEST, {uint8_t(0xF0 + c.kind), c.block});
        } else {
            link->feedFrame(CMD_BLOCK_REQUEST, {c.block});
        }
        EXPECT_EQ(Access::serveRequest(*worker), c.step);
        const std::vector<SentFrame> frames = link->sentFrames();
        if (c.stored < 0) {
            EXPECT_TRUE(frames.empty());
        } else {
            ASSERT_EQ(frames.size(), 1u);
            expectBlockFrame(frames[0], Access::package(*worker), c.kindByte, c.block, c.stored);
        }
        if (c.step == StepResult::Failed) {
            EXPECT_EQ(worker->job().takeText(10), "") << "no progress line for a refused request";
        }
    }
}

TEST_F(RequestTest, TransferEndAndNoFurtherBlock) {
    prepare(clockPackage());
    link->feed({0x10, 0x20});  // noise before the frame is skipped
    link->feedFrame(CMD_BLOCK_REQUEST, {0xFF, 0x12, 0x34});
    EXPECT_EQ(Access::serveRequest(*worker), StepResult::Ended);

    link->feedFrame(CMD_TRANSFER, {});
    EXPECT_EQ(Access::serveRequest(*worker), StepResult::NothingServed);
    EXPECT_EQ(worker->job().takeText(10), "");

    Access::setComponent(*worker, TqdProgramV2);
    Access::device(*worker).deviceType = 0x1000;
    Access::device(*worker).tqdProgram.bytes[8] = 0x10;
    Access::device(*worker).tqdBios.bytes[8] = 0x10;
    link->feedFrame(CMD_TRANSFER, {});
    EXPECT_EQ(Access::serveRequest(*worker), StepResult::Ended);
    const std::string text = worker->job().takeText(100);
    EXPECT_NE(text.find("new state TQD App: "), std::string::npos);
    EXPECT_EQ(text.find("new state TQD BIOS:"), std::string::npos) << "no BIOS lines below device type 0x2000";

    link->feedFrame(CMD_STATE, {});  // an unexpected command
    EXPECT_EQ(Access::serveRequest(*worker), StepResult::Failed);
}

TEST_F(RequestTest, ProgressCountsAlongTheChains) {
    prepare(clockPackage());
    const UpdatePackage& pkg = Access::package(*worker);
    // Present: TQD program 3, WEX program 2, TQD BIOS 1, WEX BIOS 1 blocks.
    struct Case {
        uint8_t kind;
        int index;
        uint32_t done, total;
    };
    const Case cases[] = {
        {TqdBios, 0, 1, 7},      {WexBios, 0, 2, 7},      {WexProgramV2, 1, 3, 7}, {WexProgramV2, 0, 4, 7},
        {TqdProgramV2, 2, 5, 7}, {TqdProgramV2, 0, 7, 7}, {ZmsProgram, 0, 0, 7},  // not present: no blocks of its own
        {WexProgramV1, 1, 1, 5}, {TqdProgramV1, 0, 5, 5}, {9, 0, 4, 5},
    };
    for (const Case& c : cases) {
        const TransferProgress p = transferProgress(pkg, c.kind, c.index);
        EXPECT_EQ(p.done, c.done) << "kind " << int(c.kind) << " index " << c.index;
        EXPECT_EQ(p.total, c.total) << "kind " << int(c.kind);
    }
    // The status text keeps the percentage at one column for every component.
    link->feedFrame(CMD_BLOCK_REQUEST, {0xF4, 1});
    EXPECT_EQ(Access::serveRequest(*worker), StepResult::Served);
    EXPECT_EQ(status(), "{Yb}  updating TQD Program (v2)     progress 85%  ");
    EXPECT_EQ(worker->job().takeText(10), "update TQD Program (v2) ");
}

}  // namespace

// ------------------------------------------------ several updates at once
//
// Two updates side by side in one process, each with its own link, device,
// host and status sink and nothing installed process-wide, serving from one
// package that both only read: a loft clock fetching its TQD program and a
// club station fetching its ZMS program. Under TSan this is where shared
// state between sessions would show.

namespace {

std::shared_ptr<const UpdatePackage> loadShared(const PackageSpec& spec) {
    auto pkg = std::make_shared<UpdatePackage>();
    const std::vector<uint8_t> bytes = buildContainer(spec);
    std::FILE* f = std::tmpfile();
    if (!f) return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    const bool ok = loadContainer(*pkg, f, 0);
    std::fclose(f);
    return ok ? pkg : nullptr;
}

// One device of the pair: its model, what it must receive, and its own
// link, host and status sink.
struct Side {
    const char* name;
    DeviceModel model;
    std::vector<std::pair<uint8_t, uint8_t>> expected;  // (kind, block) of every block frame
    RecordingHost host;
    StatusMailbox mailbox;
    MemoryLink* link = nullptr;
    std::unique_ptr<FakeDevice> device;

    Side(const char* n, DeviceModel m) : name(n), model(std::move(m)) {
        for (const BlockRequest& r : model.plan) expected.emplace_back(r.kind, r.block);
    }
    std::unique_ptr<MemoryLink> makeLink() {
        auto owned = std::make_unique<MemoryLink>();
        link = owned.get();
        device = std::make_unique<FakeDevice>(model);
        device->attach(*link);
        return owned;
    }
    // Every block the device got is the stored block its request maps to.
    void expectBlocks(const UpdatePackage& pkg) {
        SCOPED_TRACE(name);
        const std::vector<SentFrame> got = device->blocks();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            bool withKind = false;
            const auto [kind, block] = expected[i];
            const int stored = storedBlockFor(pkg.blockCount, kind, block, &withKind,
                                              pkg.componentBlocks(TqdProgramV1));
            ASSERT_GE(stored, 0);
            expectBlockFrame(got[i], pkg, withKind ? kKindByteBase + kind : -1, block, stored);
        }
    }
};

DeviceModel loftClock() {
    DeviceModel m;
    m.plan = {{TqdProgramV2, 2}, {TqdProgramV2, 1}, {TqdProgramV2, 0, true}};
    return m;
}

DeviceModel clubStation() {
    DeviceModel m;
    m.type = kDeviceTypeClubStation;
    m.plan = {{ZmsProgram, 1}, {ZmsProgram, 0}};
    return m;
}

// Runs fn(0) and fn(1) on two threads that start together.
template <typename Fn>
void runTogether(Fn fn) {
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    auto body = [&](int i) {
        {
            std::unique_lock<std::mutex> lk(m);
            ++ready;
            cv.notify_all();
            cv.wait(lk, [&] { return ready == 2; });
        }
        fn(i);
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
}

}  // namespace

TEST(SeveralUpdates, TwoSessionsRunSideBySideWithoutTheirWorker) {
    const auto pkg = loadShared(clockPackage(320, true));
    ASSERT_TRUE(pkg);
    Side sides[2] = {{"loft clock", loftClock()}, {"club station", clubStation()}};
    std::unique_ptr<MemoryLink> links[2];
    std::unique_ptr<JobContext> jobs[2];
    std::unique_ptr<UpdateSession> sessions[2];
    for (int i = 0; i < 2; ++i) {
        links[i] = sides[i].makeLink();
        links[i]->configureAndOpen(sides[i].name, 9600, 'N', 8, 1);
        jobs[i] = std::make_unique<JobContext>(sides[i].mailbox, &sides[i].host);
        sessions[i] = std::make_unique<UpdateSession>(*links[i], *jobs[i], *pkg);
    }
    JobResult results[2] = {kNoUpdateData, kNoUpdateData};
    runTogether([&](int i) { results[i] = sessions[i]->runUpdate(); });

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].name);
        EXPECT_EQ(results[i], kUpdateSuccessful) << jobs[i]->failureReason();
        EXPECT_EQ(sides[i].host.results(), std::vector<int>{kUpdateSuccessful}) << "its outcome, on its own host";
        sides[i].expectBlocks(*pkg);
        const char* t = sides[i].mailbox.acquire();
        EXPECT_STREQ(t ? t : "", kStatusSuccessful);
        if (t) sides[i].mailbox.release();
    }
    EXPECT_EQ(sessions[1]->device().deviceType, kDeviceTypeClubStation);
    EXPECT_EQ(sessions[0]->device().stationProgram.bytes[8], 0) << "the station's descriptor stays in its session";
    EXPECT_NE(jobs[1]->takeText(100).find("needs to activate the"), std::string::npos);
    EXPECT_EQ(jobs[0]->takeText(100).find("needs to activate the"), std::string::npos);
}

TEST(SeveralUpdates, TwoWorkersShareOneLoadedPackage) {
    const auto pkg = loadShared(clockPackage(320, true));
    ASSERT_TRUE(pkg);
    Side sides[2] = {{"loft clock", loftClock()}, {"club station", clubStation()}};
    UpdateOptions options;
    // A package file that is not there: the shared package is never reloaded.
    options.packageFile = (std::filesystem::temp_directory_path() / "korvel-no-such-package.pkg").string();
    std::unique_ptr<UpdateWorker> workers[2];
    for (int i = 0; i < 2; ++i) {
        workers[i] = std::make_unique<UpdateWorker>(sides[i].makeLink(), sides[i].mailbox, options, sides[i].host, pkg);
        ASSERT_TRUE(workers[i]->start());
        EXPECT_EQ(&workers[i]->package(), pkg.get());
    }
    // The load command shows the shared package without reading a file.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers[i]->postCommand(UpdateWorker::kCmdLoadPackage));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sides[i].host.waitResults(1), std::vector<int>{kPackageLoaded});
        ASSERT_TRUE(eventually([&] { return workers[i]->isIdle(); }));
    }
    runTogether([&](int i) { EXPECT_TRUE(workers[i]->postCommand(UpdateWorker::kCmdUpdate)); });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].name);
        const std::vector<int> r = sides[i].host.waitResults(2, 60);
        EXPECT_EQ(r, (std::vector<int>{kPackageLoaded, kUpdateSuccessful})) << workers[i]->job().failureReason();
        ASSERT_TRUE(eventually([&] { return workers[i]->isIdle() && !sides[i].link->isOpen(); }));
        sides[i].expectBlocks(*pkg);
        EXPECT_EQ(workers[i]->stop(kJoinMs), StopResult::Ended);
    }
    EXPECT_EQ(workers[1]->device().deviceType, kDeviceTypeClubStation);
    EXPECT_EQ(workers[0]->device().deviceType, kDeviceTypeNewClock);
}
