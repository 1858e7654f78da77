// One fuzz input for the PC's protocol code, with the device's bytes as
// untrusted input: (a) the frame reader alone, (b) one whole update job on
// the real update worker. Shared by the libFuzzer targets and the unit test
// that replays saved inputs. Each returns false when an invariant breaks:
// a wait longer than the protocol allows, more bytes consumed than a frame
// may hold, a block sent that is not the stored block the request maps to,
// a job without exactly one outcome, or a worker that does not go idle with
// its port closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "package/package_builder.h"
#include "package/package_layout.h"
#include "package/update_package.h"
#include "platform/host.h"
#include "protocol/frame_link.h"
#include "protocol/job_context.h"
#include "protocol/update_worker.h"
#include "script_link.h"
#include "ui/status_mailbox.h"

namespace korvel {

// Puts a package into a worker without a file.
class UpdateWorkerTestAccess {
public:
    static UpdatePackage& package(UpdateWorker& w) { return *w.ownPackage_; }
};

namespace fuzz {

// ------------------------------------------------------------ packages

inline std::vector<uint8_t> patternImage(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 1024);
    return v;
}

// 0: 256-block loft-clock package; 1: 320 blocks with a ZMS program too;
// 2: 96-block TQD program; 3: 320 blocks, ZMS program only.
inline PackageSpec fuzzPackageSpec(int which) {
    PackageSpec s;
    switch (which & 3) {
        case 2:
            s.blockCount = 96;
            s.components.push_back({TqdProgramV2, 0x0324, 0x0215, patternImage(3 * 1024 - 100, 1)});
            return s;
        case 3:
            s.blockCount = 320;
            s.components.push_back({ZmsProgram, 0x0107, 0x0100, patternImage(2 * 1024, 5)});
            return s;
        default:
            s.blockCount = (which & 3) == 1 ? 320 : 256;
            s.components.push_back({TqdProgramV2, 0x0324, 0x0215, patternImage(3 * 1024 - 100, 1)});
            s.components.push_back({WexProgramV2, 0x0210, 0x0215, patternImage(2 * 1024, 2)});
            s.components.push_back({TqdBios, 0x0216, 0x0200, patternImage(1000, 3)});
            s.components.push_back({WexBios, 0x0216, 0x0200, patternImage(900, 4)});
            if ((which & 3) == 1) s.components.push_back({ZmsProgram, 0x0107, 0x0100, patternImage(2 * 1024, 5)});
            return s;
    }
}

// Loaded once per process through the real reader.
inline const UpdatePackage& fuzzPackage(int which) {
    static std::unique_ptr<UpdatePackage> loaded[4];
    std::unique_ptr<UpdatePackage>& p = loaded[which & 3];
    if (!p) {
        p = std::make_unique<UpdatePackage>();
        const std::vector<uint8_t> bytes = buildContainer(fuzzPackageSpec(which));
        std::FILE* f = std::tmpfile();
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::rewind(f);
            loadContainer(*p, f, 0);
            std::fclose(f);
        }
    }
    return *p;
}

// ------------------------------------------------------------ (a) frame reader

// Input: mode byte, op count, ops, then the device's script.
//   mode bit 0 set: the script's bytes are one frame (first byte the command,
//   bit 1 damages it) that the reader must return exactly; else the ops run
//   on the scripted stream and each must keep to its waits:
//   op % 7: 0 awaitFrame (op >> 3) * 100 ms, 1 getByte, 2 getWord,
//   3 getBytes (op >> 3) * 40, 4 finishFrame, 5 readFrameByte,
//   6 readLineByte (op >> 3) * 10 ms.
inline bool fuzzFrameReaderInput(const uint8_t* data, size_t size) {
    if (size < 2) return true;
    const uint8_t mode = data[0];
    const size_t opCount = std::min<size_t>(data[1] % 17, size - 2);
    const uint8_t* ops = data + 2;
    const uint8_t* script = ops + opCount;
    const size_t scriptSize = size - 2 - opCount;

    FakeTimeScope time;
    StatusMailbox mailbox;
    JobContext job(mailbox);

    if (mode & 1) {
        if (scriptSize == 0) return true;
        const uint8_t command = script[0];
        const std::vector<uint8_t> body(script + 1, script + scriptSize);
        const bool damaged = (mode & 2) != 0;
        std::vector<Turn> turns(1);
        turns[0].bytes = frameBytes(command, body, damaged);
        ScriptLink link(std::move(turns), false);
        link.configureAndOpen("fuzz", 9600, 'N', 8, 1);
        FrameLink frames(link, job, false);
        uint8_t got = 0;
        if (!frames.awaitFrame(500, got) || got != command) return false;
        std::vector<uint8_t> read(body.size());
        const bool dataOk = frames.getBytes(body.size(), read.data());
        // A damaged check byte can only be the last bytes; the data arrive intact.
        if (!dataOk || read != body) return false;
        return frames.finishFrame() == !damaged;
    }

    ScriptLink link(parseScript(script, scriptSize), false);
    link.configureAndOpen("fuzz", 9600, 'N', 8, 1);
    FrameLink frames(link, job, false);
    for (size_t k = 0; k < opCount; ++k) {
        const uint8_t op = ops[k];
        const uint32_t arg = op >> 3;
        const uint64_t t0 = fakeMs();
        const size_t taken0 = link.rawBytesTaken();
        uint64_t maxMs = 0;
        size_t maxBytes = 0;
        switch (op % 7) {
            case 0: {
                uint8_t c = 0;
                frames.awaitFrame(arg * 100, c);
                // The hunt keeps to the deadline; the command byte may take two reads.
                maxMs = arg * 100 + 2 * kFrameByteWaitMs + 1;
                maxBytes = SIZE_MAX;
                break;
            }
            case 1: {
                uint8_t b = 0;
                frames.getByte(b);
                maxMs = 2 * kFrameByteWaitMs, maxBytes = 2;
                break;
            }
            case 2: {
                uint16_t w = 0;
                frames.getWord(w);
                maxMs = 4 * kFrameByteWaitMs, maxBytes = 4;
                break;
            }
            case 3: {
                std::vector<uint8_t> buf(arg * 40);
                frames.getBytes(buf.size(), buf.data());
                maxMs = 2 * kFrameByteWaitMs * buf.size(), maxBytes = 2 * buf.size();
                break;
            }
            case 4:
                frames.finishFrame();
                // At most 2047 skipped data bytes, the 2048th read fails the frame.
                maxMs = 2 * kFrameByteWaitMs * (kMaxSkippedBytes + 1);
                maxBytes = 2 * (kMaxSkippedBytes + 1);
                break;
            case 5:
                frames.readFrameByte();
                maxMs = 2 * kFrameByteWaitMs, maxBytes = 2;
                break;
            default:
                frames.readLineByte(arg * 10);
                maxMs = arg * 10, maxBytes = 1;
                break;
        }
        if (fakeMs() - t0 > maxMs) return false;
        if (link.rawBytesTaken() - taken0 > maxBytes) return false;
    }
    return !link.infiniteWaitSeen();
}

// ------------------------------------------------------------ (b) update job

// Collects the job's outcome messages, as the dialog would.
class OutcomeHost : public Host {
public:
    void showMessage(const std::string&, const std::string&, MessageIcon) override {}
    void postMessage(WindowHandle, uint32_t message, uintptr_t wParam, intptr_t) override {
        if (message != WM_APP_JOBDONE) return;
        std::lock_guard<std::mutex> g(lock_);
        results_.push_back(static_cast<int>(wParam));
        changed_.notify_all();
    }
    WindowHandle mainWindow() override { return this; }
    // Waits (real time) until one result came; returns all results.
    std::vector<int> waitResult(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, limit, [&] { return !results_.empty(); });
        return results_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> results_;
};

// Every block frame the PC sent is the stored block its request maps to.
inline bool blockFramesMatch(const std::vector<ScriptLink::Sent>& frames, const UpdatePackage& pkg) {
    for (const ScriptLink::Sent& f : frames) {
        if (f.command != CMD_BLOCK) continue;
        const bool withKind = f.data.size() == 2 + kBlockRecordSize;
        if (!withKind && f.data.size() != 1 + kBlockRecordSize) return false;
        const uint8_t block = f.data[withKind ? 1 : 0];
        const uint8_t* record = f.data.data() + (withKind ? 2 : 1);
        std::vector<uint8_t> kinds;
        if (withKind) {
            if (f.data[0] < 0xF1 || f.data[0] > 0xFE) return false;
            kinds.push_back(static_cast<uint8_t>(f.data[0] - kKindByteBase));
        } else {
            kinds = {0, 1, 2};
        }
        bool found = false;
        for (const uint8_t kind : kinds) {
            bool kindByte = false;
            const int s = storedBlockFor(pkg.blockCount, kind, block, &kindByte, pkg.componentBlocks(TqdProgramV1));
            if (s < 0 || s >= static_cast<int>(pkg.blockCount) || kindByte != withKind) continue;
            if (std::memcmp(record, pkg.block(static_cast<uint32_t>(s)), kBlockRecordSize) == 0) found = true;
        }
        if (!found) return false;
    }
    return true;
}

// The PC keeps to the order of the dialogue whatever the device says: a
// state request only after an identify request, blocks only after the
// transfer has been opened.
inline bool requestOrderKept(const std::vector<ScriptLink::Sent>& frames) {
    bool identified = false, opened = false;
    for (const ScriptLink::Sent& f : frames) {
        if (f.command == CMD_IDENTIFY) identified = true;
        if (f.command == CMD_STATE && !identified) return false;
        if (f.command == CMD_TRANSFER) opened = true;
        if (f.command == CMD_BLOCK && !opened) return false;
    }
    return true;
}

// Longest a silent line can keep one update going once the script has run
// out: two connects (the second through a club station) with their identify,
// state and relay retries, with room to spare.
inline constexpr uint64_t kSilentTailMs = 150000;

// Input: a configuration byte, then the device's script.
//   bits 0-1 package (see fuzzPackageSpec), bit 2 echoing line, bit 3 simulated
//   PC version 0x0100, bit 4 announced device type 0x2000, bit 5 verbose.
// outcome, when not null, receives the posted result (-1 when none came) and
// fakeElapsedMs the job's time on the fake clock.
inline bool fuzzUpdateJobInput(const uint8_t* data, size_t size, int* outcome = nullptr,
                               uint64_t* fakeElapsedMs = nullptr) {
    if (outcome) *outcome = -1;
    if (size < 1) return true;
    const uint8_t config = data[0];
    UpdateOptions options;
    options.echo = (config & 0x04) != 0;
    options.pcVersion = (config & 0x08) ? 0x0100 : 0x0200;
    options.deviceType = (config & 0x10) ? 0x2000 : 0x0000;
    options.verboseLevel = (config >> 5) & 1;
    const UpdatePackage& pkg = fuzzPackage(config & 3);

    FakeTimeScope time;
    OutcomeHost host;
    installHost(&host);
    struct HostReset {
        ~HostReset() { installHost(nullptr); }
    } hostReset;

    auto owned = std::make_unique<ScriptLink>(parseScript(data + 1, size - 1), options.echo);
    ScriptLink& link = *owned;
    StatusMailbox mailbox;
    bool ok = true;
    {
        UpdateWorker worker(std::move(owned), mailbox, options, host);
        UpdateWorkerTestAccess::package(worker) = pkg;
        if (!worker.start()) return false;
        const uint64_t t0 = fakeMs();
        if (!worker.postCommand(UpdateWorker::kCmdUpdate)) return false;
        const std::vector<int> results = host.waitResult(std::chrono::seconds(8));
        // Exactly one outcome, and one of the three.
        if (results.size() != 1 || results[0] < kUpdateSuccessful || results[0] > kNoUpdatePossible) ok = false;
        if (outcome && !results.empty()) *outcome = results[0];
        // The worker goes idle and closes the port.
        bool idle = false;
        for (int i = 0; i < 2000 && !idle; ++i) {
            idle = worker.isIdle() && !link.portOpen() && worker.job().progress() == -1;
            if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!idle) ok = false;
        const uint64_t elapsed = fakeMs() - t0;
        const uint64_t bound = kSilentTailMs + link.scriptDelayMs() + 5 * link.sentFrames().size() + 5000;
        if (elapsed > bound) ok = false;
        if (fakeElapsedMs) *fakeElapsedMs = elapsed;
        if (!blockFramesMatch(link.sentFrames(), pkg) || !requestOrderKept(link.sentFrames())) ok = false;
        if (link.infiniteWaitSeen()) ok = false;
        if (worker.stop(1000) != StopResult::Ended) ok = false;
        worker.job().takeText(22);
    }
    return ok;
}

}  // namespace fuzz
}  // namespace korvel
