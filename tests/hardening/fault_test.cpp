// Faults at every step of an update, in process: the real update worker over
// a script link (fuzz/protocol/script_link.h) whose device is cut off, slowed
// down or garbled at a chosen step. Time runs on the link's fake clock, so
// the protocol's waits cost no real time and the time to the outcome is
// exactly what the waits make it. Every fault must end in its outcome within
// the waits that step allows, leave the worker idle with the port closed,
// and the next update against a healthy device in the same worker must
// succeed with every block intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "protocol_fuzz_input.h"
#include "protocol/transfer.h"
#include "protocol/update_job.h"
#include "scripted_device.h"
#include "support/recording_host.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The fake time an outcome was posted at.
double fakeStamp() { return static_cast<double>(fuzz::fakeMs()); }

// One row of the faults table as the test sees it.
struct Fault {
    std::string name;
    DeviceScript device;
    int outcome;
    uint64_t boundMs;  // the waits of the failing step (and what came before), plus a margin
};

// How long a test lets stop wait for the worker thread: it has only to wake
// and return, but a sanitizer build on a busy machine may be slow to do so.
constexpr uint32_t kJoinMs = 10000;

// Protocol time of an identify step that gets no answer: the read after the
// wake-up, then 20 attempts, each a frame (3 ms pause) and a 500 ms wait.
constexpr uint64_t kIdentifySilentMs = 500 + 20 * (3 + 500);
constexpr uint64_t kStateSilentMs = 4 * (3 + 500);
constexpr uint64_t kMarginMs = 1000;

class InProcessFaults : public ::testing::Test {
protected:
    void SetUp() override {
        installHost(&host);
        auto owned = std::make_unique<fuzz::ScriptLink>(std::vector<Turn>{}, false);
        link = owned.get();
        worker = std::make_unique<UpdateWorker>(std::move(owned), mailbox, options, host);
        // The 320-block package: loft-clock components and a ZMS program, so a
        // club station that wants nothing is switched to relay.
        UpdateWorkerTestAccess::package(*worker) = fuzz::fuzzPackage(1);
        ASSERT_TRUE(worker->start());
    }
    void TearDown() override {
        if (worker) {
            EXPECT_EQ(worker->stop(kJoinMs), StopResult::Ended);
        }
        worker.reset();
        installHost(nullptr);
    }

    struct Run {
        int outcome = -1;
        uint64_t ms = 0;
        bool idleAndClosed = false;
        bool blocksIntact = false;
        size_t blocksSent = 0;
    };

    Run update(const DeviceScript& device) {
        Run run;
        link->setScript(device.turns());
        const uint64_t t0 = fuzz::fakeMs();
        if (!worker->postCommand(UpdateWorker::kCmdUpdate)) return run;
        RecordingHost::Outcome r{};
        if (!host.waitResult(++posted, r) || host.results().size() != posted) return run;
        run.outcome = r.result;
        run.ms = static_cast<uint64_t>(r.atMs) - t0;
        // Real time, generously bounded: the worker reports idle, then closes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run.idleAndClosed && std::chrono::steady_clock::now() < end) {
            run.idleAndClosed = worker->isIdle() && !link->portOpen() && worker->job().progress() == -1;
            if (!run.idleAndClosed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto frames = link->sentFrames();
        run.blocksIntact = fuzz::blockFramesMatch(frames, worker->package());
        for (const auto& f : frames) run.blocksSent += f.command == CMD_BLOCK;
        return run;
    }

    std::string status() {
        const char* t = mailbox.acquire();
        std::string s = t ? t : "";
        if (t) mailbox.release();
        return s;
    }

    fuzz::FakeTimeScope time;
    RecordingHost host{fakeStamp};
    StatusMailbox mailbox;
    UpdateOptions options;
    fuzz::ScriptLink* link = nullptr;
    std::unique_ptr<UpdateWorker> worker;
    size_t posted = 0;
};

// The figures for bench/hardening/faults.md: set KORVEL_FAULT_REPORT to a
// file to get one line per row.
void report(const std::string& row, int runs, const std::string& outcomes, uint64_t worstMs, bool intact) {
    const char* path = std::getenv("KORVEL_FAULT_REPORT");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s | %d | %s | %llu ms (protocol time) | %s\n", row.c_str(), runs, outcomes.c_str(),
                     static_cast<unsigned long long>(worstMs), intact ? "yes" : "NO");
        std::fclose(f);
    }
}

std::vector<Fault> faults() {
    std::vector<Fault> rows;
    std::vector<size_t> starts;
    const DeviceScript clock = healthyClock(&starts);
    size_t relayAt = 0;
    const DeviceScript station = stationRelayingClock(&relayAt);
    const size_t identifyAt = 1, stateAt = 4;  // turn indices in a clock's script

    rows.push_back({"link dropped during wake-up", DeviceScript().drop(), kUpdateFailed, kConnectTimeoutMs});
    rows.push_back({"link dropped during identify", clock.prefix(identifyAt).drop(), kUpdateFailed,
                    kIdentifySilentMs + kMarginMs});
    rows.push_back({"link dropped during state read", clock.prefix(stateAt).drop(), kUpdateFailed,
                    kStateSilentMs + kMarginMs});
    const char* names[] = {"TQD BIOS", "WEX BIOS", "WEX program", "TQD program"};
    for (size_t i = 0; i < starts.size(); ++i) {
        // Cut after the component's first block: mid-component for the longer
        // ones, during the clock's re-identification for one-block components.
        rows.push_back({std::string("link dropped in component ") + names[i], clock.prefix(starts[i] + 1).drop(),
                        kUpdateFailed, kIdentifySilentMs + kMarginMs});
    }
    rows.push_back({"link dropped during relay", station.prefix(relayAt).drop(), kUpdateFailed,
                    4 * (3 + kRelayWaitMs) + kMarginMs});
    rows.push_back({"link dropped during relayed connect", station.prefix(relayAt + 1).drop(), kUpdateFailed,
                    kConnectTimeoutMs});

    // Late answers: within every wait the update goes through; an identify
    // answer later than its 500 ms wait is taken as the answer to the next
    // attempt, and the confirming exchange then fails.
    rows.push_back({"device answers 450 ms late (within every wait)", healthyClock(nullptr, 450),
                    kUpdateSuccessful, 60000});
    rows.push_back({"device answers 600 ms late (identify wait 500 ms)", healthyClock(nullptr, 600), kUpdateFailed,
                    kIdentifySilentMs + kMarginMs});
    // The wait for a block request: 1600 ms after the block has left the
    // line, then once more the device's re-request time. A request later than
    // that is not waited for; the line time of a block (1.1 s at 9600 Bd) may
    // come on top when the transmitter reports done before the line is.
    constexpr uint64_t kBlockLineMs = 1100;
    DeviceScript lateRequest = clock.prefix(starts[2] + 1);
    lateRequest.request(WexProgramV2, 95, kServeRequestWaitMs + kRerequestWaitMs + kBlockLineMs + 100);
    rows.push_back({"block request too late for the re-request wait", lateRequest, kUpdateFailed,
                    kServeRequestWaitMs + kRerequestWaitMs + kBlockLineMs + kMarginMs});
    {
        DeviceScript slow = healthyClock();
        DeviceScript late = clock.prefix(starts[2] + 1);
        late.request(WexProgramV2, 95, kServeRequestWaitMs + 1500);
        const std::vector<Turn> rest = slow.turns();
        for (size_t i = starts[2] + 2; i < rest.size(); ++i) late.turn(rest[i].bytes, rest[i].delayMs);
        rows.push_back({"block request 1500 ms after the 1600 ms wait (the device's re-request)", late,
                        kUpdateSuccessful, 60000});
    }
    // A frame torn by a pause of 150 ms (each byte of a frame has 100 ms).
    {
        DeviceScript torn = clock.prefix(stateAt);
        const std::vector<uint8_t> reply = fuzz::stateReply(true);
        const size_t half = reply.size() / 2;
        for (int attempt = 0; attempt < 4; ++attempt) {
            torn.turn(std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(half)));
            torn.turn(std::vector<uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(half), reply.end()), 150);
        }
        rows.push_back({"state reply torn by a 150 ms pause", torn, kUpdateFailed,
                        4 * (3 + kStateClockWaitMs + 2 * kFrameByteWaitMs + 150) + kMarginMs});
    }

    // Over-long frames: the reader gives up at the 2048th data byte.
    const std::vector<uint8_t> longIdentify = fuzz::frameBytes(CMD_IDENTIFY, std::vector<uint8_t>(3000, 0x11));
    DeviceScript longReplies = clock.prefix(identifyAt);
    for (int i = 0; i < 21; ++i) longReplies.turn(longIdentify);
    rows.push_back({"identify replies of 3000 data bytes", longReplies, kUpdateFailed, kIdentifySilentMs + kMarginMs});
    DeviceScript longRequest = clock.prefix(starts[0]);
    longRequest.turn(fuzz::frameBytes(CMD_BLOCK_REQUEST, std::vector<uint8_t>(2049, 0xF4)));
    rows.push_back({"block request of 2049 data bytes, no re-request", longRequest, kUpdateFailed,
                    kRerequestWaitMs + kMarginMs});
    return rows;
}

TEST_F(InProcessFaults, EveryStepEndsInItsOutcomeAndTheNextUpdateSucceeds) {
    // A healthy update first: the scripts themselves are right.
    const Run first = update(healthyClock());
    ASSERT_EQ(first.outcome, kUpdateSuccessful) << worker->job().takeText(40);
    EXPECT_EQ(first.blocksSent, 7u);
    EXPECT_TRUE(first.blocksIntact);
    EXPECT_TRUE(first.idleAndClosed);

    const char* env = std::getenv("KORVEL_FAULT_RUNS");
    const int runs = env && *env ? std::max(1, std::atoi(env)) : 1;
    for (const Fault& f : faults()) {
        SCOPED_TRACE(f.name);
        uint64_t worst = 0;
        int asExpected = 0, healthy = 0;
        bool intact = true;
        for (int i = 0; i < runs; ++i) {
            const Run run = update(f.device);
            EXPECT_EQ(run.outcome, f.outcome);
            EXPECT_LE(run.ms, f.boundMs);
            EXPECT_TRUE(run.idleAndClosed) << "the worker goes idle and closes the port";
            EXPECT_TRUE(run.blocksIntact) << "every block sent is the stored block asked for";
            if (f.outcome == kUpdateFailed) {
                EXPECT_EQ(status(), kStatusFailed);
            }
            worker->job().takeText(40);

            const Run next = update(healthyClock());
            EXPECT_EQ(next.outcome, kUpdateSuccessful) << "next update after: " << worker->job().takeText(40);
            EXPECT_EQ(next.blocksSent, 7u);
            EXPECT_TRUE(next.blocksIntact && next.idleAndClosed);
            worst = std::max(worst, run.ms);
            asExpected += run.outcome == f.outcome;
            healthy += next.outcome == kUpdateSuccessful;
            intact = intact && run.blocksIntact && next.blocksIntact;
        }
        report(f.name, runs,
               std::to_string(f.outcome) + ": " + std::to_string(asExpected) + ", next healthy 0: " +
                   std::to_string(healthy),
               worst, intact);
    }
    EXPECT_EQ(host.boxes().size(), 0u) << "no message box: the port always opened";
    EXPECT_EQ(link->opens(), static_cast<int>(posted)) << "one open per update";
}

// A healthy loft clock whose dialogue is damaged at one point the device
// itself recovers from: the update must succeed with every block intact.
enum class Twist {
    DamagedRequest,         // a request with a bad check value, asked again 2.5 s later
    ControlCodeInRequest,   // a reject pair inside the request, asked again 1 s later
    DamagedCommandByte,     // the request's command byte hit (0xAE read as 0xEE), asked again 2.5 s later
    CutShortRequest,        // a request whose end code was lost, asked again 2.5 s later
    TransferStartLost,      // CMD_TRANSFER never reached the device: silence until the PC opens it again
    LastBlockAgainAtOnce,   // the last block arrived damaged: asked again before re-identification
    LastBlockAgainLater,    // the same, asked again after the re-identification
};

DeviceScript twistedClock(Twist twist, uint8_t atKind) {
    DeviceScript d;
    d.wake().identify(kDeviceTypeNewClock).state();
    for (const ComponentPlan& c : clockPlan()) {
        const uint8_t last = c.blocks.back();
        // Answers the PC's second state request, once the request wait
        // (1600 ms and 3000 ms) has run out.
        if (c.kind == atKind && twist == Twist::TransferStartLost) d.state(kServeRequestWaitMs + kRerequestWaitMs + 200);
        for (uint8_t b : c.blocks) {
            if (c.kind == atKind && b == last && twist == Twist::DamagedRequest) {
                d.turn(fuzz::frameBytes(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + c.kind), b}, true));
                d.request(c.kind, b, 2500);
            } else if (c.kind == atKind && b == last && twist == Twist::DamagedCommandByte) {
                std::vector<uint8_t> hit =
                    fuzz::frameBytes(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + c.kind), b});
                hit[2] ^= 0x40;
                d.turn(hit);
                d.request(c.kind, b, 2500);
            } else if (c.kind == atKind && b == last && twist == Twist::CutShortRequest) {
                d.turn(fuzz::frameBytes(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + c.kind), b}, false,
                                        false));
                d.request(c.kind, b, 2500);
            } else if (c.kind == atKind && b == last && twist == Twist::ControlCodeInRequest) {
                d.turn({kFrameEscape, kFrameHead, CMD_BLOCK_REQUEST, kFrameEscape, kFrameReject, 0x00, 0x00,
                        kFrameEscape, kFrameEnd});
                d.request(c.kind, b, 1000);
            } else {
                d.request(c.kind, b);
            }
        }
        if (c.kind == atKind && twist == Twist::LastBlockAgainAtOnce) d.request(c.kind, last);
        d.reidentify(kDeviceTypeNewClock);
        if (c.kind == atKind && twist == Twist::LastBlockAgainLater) {
            d.request(c.kind, last);
            d.reidentify(kDeviceTypeNewClock);
        }
    }
    return d.transferEnd();
}

TEST_F(InProcessFaults, DamageTheDeviceRecoversFromEndsInSuccess) {
    struct Case {
        const char* name;
        Twist twist;
        uint8_t kind;
        size_t blocks;
    };
    const Case cases[] = {
        {"damaged request for a middle block", Twist::DamagedRequest, TqdProgramV2, 7},
        {"damaged request for a last block", Twist::DamagedRequest, WexProgramV2, 7},
        {"control code inside a request", Twist::ControlCodeInRequest, TqdBios, 7},
        {"damaged command byte of a request", Twist::DamagedCommandByte, WexProgramV2, 7},
        {"request cut short (end code lost)", Twist::CutShortRequest, TqdProgramV2, 7},
        {"transfer start lost", Twist::TransferStartLost, TqdBios, 7},
        {"transfer start after a re-identification lost", Twist::TransferStartLost, WexProgramV2, 7},
        {"last block asked again before re-identification", Twist::LastBlockAgainAtOnce, WexBios, 8},
        {"last block asked again after re-identification", Twist::LastBlockAgainLater, WexProgramV2, 8},
        {"last block of the last component asked again at once", Twist::LastBlockAgainAtOnce, TqdProgramV2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = update(twistedClock(c.twist, c.kind));
        const std::string text = worker->job().takeText(60);
        EXPECT_EQ(run.outcome, kUpdateSuccessful) << text << worker->job().failureReason();
        EXPECT_EQ(run.blocksSent, c.blocks);
        EXPECT_TRUE(run.blocksIntact && run.idleAndClosed);
        // Each component's line is completed once, also when its last block went twice.
        EXPECT_EQ(text.find(" ok\r\n ok"), std::string::npos) << text;
        EXPECT_NE(text.find("update TQD Program (v2)  ok\r\n"), std::string::npos) << text;
    }
}

TEST_F(InProcessFaults, EveryFailureNamesItsStep) {
    std::vector<size_t> starts;
    const DeviceScript clock = healthyClock(&starts);
    DeviceScript stopsAfterBlock = clock.prefix(starts[1] + 1);  // WEX BIOS block 95, then nothing
    DeviceScript damaged = clock.prefix(starts[0]);
    for (int i = 0; i <= kMaxDamagedPerRequest; ++i)
        damaged.turn(fuzz::frameBytes(CMD_BLOCK_REQUEST, {0xF6, 0}, true), 100);
    DeviceScript outside = clock.prefix(starts[0]);
    outside.request(TqdBios, 40);  // the TQD BIOS region holds 32 blocks
    const struct {
        DeviceScript device;
        const char* reason;
    } cases[] = {
        {DeviceScript().drop(), "wake-up: link closed by the other end"},
        {clock.prefix(1), "identify: 20 attempts, the last: no reply within 500 ms"},
        {clock.prefix(4), "state: 4 attempts, the last: no reply within 500 ms"},
        {stopsAfterBlock, "re-identify, after WEX BIOS block 95: 20 attempts, the last: no reply within 500 ms"},
        {damaged, "transfer: 5 damaged frames in a row"},
        {outside, "transfer, TQD BIOS block 40: request outside the package (kind 6, block 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const Run run = update(c.device);
        EXPECT_EQ(run.outcome, kUpdateFailed);
        EXPECT_EQ(worker->job().failureReason(), c.reason);
        worker->job().takeText(60);
    }
    const Run good = update(healthyClock());
    EXPECT_EQ(good.outcome, kUpdateSuccessful);
    EXPECT_EQ(worker->job().failureReason(), "") << "a success leaves no reason behind";
}

TEST_F(InProcessFaults, RelayedClockAfterAStationThatWantsNothing) {
    const Run run = update(stationRelayingClock());
    EXPECT_EQ(run.outcome, kUpdateSuccessful) << worker->job().takeText(60);
    EXPECT_EQ(run.blocksSent, 7u);
    EXPECT_TRUE(run.blocksIntact && run.idleAndClosed);
}

}  // namespace
