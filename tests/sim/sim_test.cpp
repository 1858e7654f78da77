// The simulated device, driven by a small frame-level stand-in for the PC:
// in-process with a hand-driven clock for the scenarios, and once over a
// socket pair through the simulator's own I/O loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "device_model.h"
#include "device_package.h"
#include "device_server.h"
#include "package/package_builder.h"
#include "package/package_layout.h"
#include "protocol/commands.h"
#include "protocol/frame_codec.h"

using namespace korvel;
using namespace korvel::sim;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes image(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    for (size_t i = 0; i < n; i += 97) b[i] = 0xDE;  // plenty of escape bytes on the wire
    return b;
}

// A package of the given kinds, written to a temporary file and read back
// the way the simulator reads it.
std::unique_ptr<UpdatePackage> makePackage(uint16_t blockCount, std::vector<ComponentSpec> components,
                                           bool appended = false) {
    PackageSpec spec;
    spec.blockCount = blockCount;
    spec.header.resize(kHeaderSize);
    for (size_t i = 0; i < kHeaderSize; ++i) spec.header[i] = static_cast<uint8_t>(i * 13 + 1);
    spec.components = std::move(components);
    Bytes container;
    std::string error;
    EXPECT_TRUE(buildContainer(spec, container, error)) << error;
    Bytes file = container;
    if (appended) {
        file = Bytes(5000, 0x4D);  // stands for the program itself
        const Bytes block = wrapAppendedBlock(container, kTagQxf2);
        file.insert(file.end(), block.begin(), block.end());
    }
    char path[] = "/tmp/korvel-sim-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    auto pkg = std::make_unique<UpdatePackage>();
    EXPECT_TRUE(loadSimPackage(path, *pkg, error)) << error;
    unlink(path);
    return pkg;
}

std::unique_ptr<UpdatePackage> clockPackage(bool appended = false) {
    return makePackage(256,
                       {{TqdProgramV2, 0x0324, 0x0210, image(5 * 1024 - 100, 1)},
                        {WexProgramV2, 0x0324, 0x0210, image(3 * 1024, 2)},
                        {TqdBios, 0x0211, 0, image(2 * 1024 - 7, 3)},
                        {WexBios, 0x0211, 0, image(1500, 4)}},
                       appended);
}

std::unique_ptr<UpdatePackage> stationPackage() {
    return makePackage(320, {{ZmsProgram, 0x0106, 0, image(4 * 1024, 5)},
                             {TqdProgramV2, 0x0324, 0x0210, image(2 * 1024, 6)},
                             {TqdBios, 0x0211, 0, image(1024, 7)}});
}

// How the stand-in PC reaches the device.
struct Transport {
    virtual ~Transport() = default;
    virtual void send(const Bytes& bytes) = 0;
    // Whatever arrives within waitMs (may be empty).
    virtual Bytes receive(uint32_t waitMs) = 0;
};

// The device model in-process; time moves only when the PC waits.
struct ModelTransport : Transport {
    ModelTransport(const DeviceConfig& c, const UpdatePackage& p, std::map<int, uint16_t>& installed)
        : session(c, p, installed) {}
    void send(const Bytes& bytes) override { session.receive(bytes.data(), bytes.size(), now); }
    Bytes receive(uint32_t waitMs) override {
        Bytes out;
        ++now;  // bytes take their time on the line, even when they are there at once
        session.tick(now);
        session.takeOutput(now, out);
        if (!out.empty()) return out;
        // Jump to whatever the device does next, if it is within the wait.
        const uint64_t next = std::min<uint64_t>(session.nextDeadline(), now + waitMs);
        now = std::max(next, now + 1);
        session.tick(now);
        session.takeOutput(now, out);
        return out;
    }
    uint64_t now = 1000;
    SimSession session;
};

// The simulator's I/O loop on the other end of a socket pair.
struct SocketTransport : Transport {
    explicit SocketTransport(int fd) : fd(fd) {}
    void send(const Bytes& bytes) override {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes receive(uint32_t waitMs) override {
        pollfd p{fd, POLLIN, 0};
        Bytes out;
        if (poll(&p, 1, static_cast<int>(waitMs)) > 0) {
            uint8_t buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) out.assign(buf, buf + n);
        }
        return out;
    }
    int fd;
};

struct Frame {
    uint8_t command = 0;
    Bytes data;
};

// The PC's side of the dialogue, kept minimal: the real engine has its own tests.
class Pc {
public:
    Pc(Transport& t, const UpdatePackage& p) : t_(t), pkg_(p) {}

    bool wake() {
        int answers = 0;
        for (int i = 0; i < 500 && answers < kWakeUpAnswerBytes; ++i) {
            t_.send(Bytes(49, kWakeUpByte));
            for (uint8_t b : t_.receive(20)) answers += (b != 0 && b != kWakeUpByte) ? 1 : 0;
        }
        // Let the rest of the answer arrive and drop it, as the PC's ignored identify wait does.
        while (!t_.receive(100).empty()) {
        }
        t_.send({0x00});
        return answers >= kWakeUpAnswerBytes;
    }

    void send(uint8_t command, const Bytes& data, bool damage = false) {
        Bytes wire(kMaxStuffedFrame + 2 * data.size());
        wire.resize(buildFrame(wire.data(), wire.size(), command, data.data(), data.size()));
        if (damage) wire[wire.size() - 3] ^= 0x01;  // a check byte (never an escape pair here)
        t_.send(wire);
    }

    bool await(Frame& f, uint32_t waitMs = 3000) {
        for (uint32_t waited = 0; waited < waitMs; waited += 50) {
            if (!ready_.empty()) break;
            for (uint8_t b : t_.receive(50)) {
                const auto e = decoder_.push(b);
                if (e == FrameDecoder::Event::Frame)
                    ready_.push_back({decoder_.command(), Bytes(decoder_.data(), decoder_.data() + decoder_.dataSize())});
                if (e == FrameDecoder::Event::BadFrame) ++badFrames;
            }
        }
        if (ready_.empty()) return false;
        f = ready_.front();
        ready_.pop_front();
        return true;
    }

    bool exchange(uint8_t command, const Bytes& data, uint8_t expect, Frame& reply, uint32_t waitMs = 3000) {
        send(command, data);
        return await(reply, waitMs) && reply.command == expect;
    }

    // deviceType 0: the PC's own choice by package size.
    bool identify(uint16_t deviceType, Frame& reply, uint32_t waitMs = 3000) {
        if (deviceType == 0) deviceType = pkg_.blockCount >= 256 ? 0x206B : 0x0000;
        Bytes d{0x02, 0x00, 0x28, 0x03, 0x07, static_cast<uint8_t>(deviceType >> 8), static_cast<uint8_t>(deviceType)};
        d.insert(d.end(), pkg_.header + 0x100, pkg_.header + 0x120);
        return exchange(CMD_IDENTIFY, d, CMD_IDENTIFY, reply, waitMs);
    }

    bool stateClock(Frame& reply) {
        Bytes d(pkg_.header, pkg_.header + 0x100);
        d.insert(d.end(), pkg_.header + 0x380, pkg_.header + 0x3C0);
        return exchange(CMD_STATE, d, CMD_STATE, reply);
    }

    bool stateStation(Frame& reply) {
        Bytes d(pkg_.header + 0x3C0, pkg_.header + 0x400);
        d.resize(320, 0);
        return exchange(CMD_STATE, d, CMD_STATE, reply);
    }

    void transfer() { send(CMD_TRANSFER, Bytes(kTransferPassword, kTransferPassword + kTransferPasswordLength)); }

    // Serves block requests until the transfer end. damage: block requests
    // (kind, number) whose first answer goes out with a bad check value.
    // reidentify: a loft clock is identified and read again after each
    // component. Returns false on a silent device or a stray frame.
    bool serve(bool reidentify, uint16_t deviceType, const std::set<std::pair<int, int>>& damage = {}) {
        std::set<std::pair<int, int>> damaged;
        for (;;) {
            Frame f;
            if (!await(f)) return false;
            if (f.command == CMD_TRANSFER) return true;
            if (f.command != CMD_BLOCK_REQUEST || f.data.size() < 2) return false;
            const int kind = f.data[0] - kKindByteBase;
            const int number = f.data[1];
            requests.push_back({kind, number});
            bool withKind = false;
            const int stored = storedBlockFor(pkg_.blockCount, static_cast<uint8_t>(kind),
                                              static_cast<uint8_t>(number), &withKind);
            if (stored < 0) return false;
            Bytes d;
            if (withKind) d.push_back(f.data[0]);
            d.push_back(static_cast<uint8_t>(number));
            d.insert(d.end(), pkg_.block(stored), pkg_.block(stored) + kBlockRecordSize);
            const bool hurt = damage.count({kind, number}) && damaged.insert({kind, number}).second;
            send(CMD_BLOCK, d, hurt);
            if (!hurt && reidentify && componentIndex(static_cast<uint8_t>(kind), static_cast<uint8_t>(number)) == 0) {
                // The clock restarts: identify until it answers, as the engine does.
                Frame r;
                int attempts = 0;
                // Longer than the engine's 500 ms per attempt: over a socket a
                // reply held up by a busy machine must not be taken for the
                // reply to the next attempt.
                while (attempts < kIdentifyAttempts && !identify(deviceType, r, 2000)) ++attempts;
                if (attempts == kIdentifyAttempts || !identify(deviceType, r) || !stateClock(r)) return false;
                transfer();
            }
        }
    }

    std::vector<std::pair<int, int>> requests;
    int badFrames = 0;

private:
    Transport& t_;
    const UpdatePackage& pkg_;
    FrameDecoder decoder_;
    std::deque<Frame> ready_;
};

uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Over a real socket the stand-in PC runs at the machine's pace: the device
// re-requests a block only after this much silence, so that a PC slowed down
// by a sanitizer on a busy machine never sees a request twice.
constexpr uint32_t kSlowPcMs = 60000;

DeviceConfig config(Role role, std::map<int, uint16_t> installed = {}) {
    DeviceConfig c;
    c.role = role;
    c.installed = std::move(installed);
    c.powerUpMs = 300;
    c.clockPowerUpMs = 300;
    c.restartMs = 300;
    return c;
}

// A loft clock on which only the TQD program is outdated.
const std::map<int, uint16_t> kOnlyTqdProgramOutdated{{WexProgramV2, 0x0324}, {TqdBios, 0x0211}, {WexBios, 0x0211}};

// One device in-process and the stand-in PC for it. The rig owns what the
// device keeps by reference: its configuration and its installed versions,
// which start as configured.
struct Rig {
    Rig(const UpdatePackage& p, const DeviceConfig& c) : cfg(c), installed(c.installed), t(cfg, p, installed), pc(t, p) {}
    const SessionReport& close() { return t.session.close(); }

    DeviceConfig cfg;
    std::map<int, uint16_t> installed;
    ModelTransport t;
    Pc pc;
};

class SimDeviceTest : public ::testing::Test {
protected:
    // Wakes a loft clock, identifies it, reads its state (into stateReply
    // when given) and opens the transfer.
    static void openClockTransfer(Pc& pc, Frame* stateReply = nullptr) {
        ASSERT_TRUE(pc.wake());
        Frame r;
        ASSERT_TRUE(pc.identify(0, r) && pc.stateClock(r));
        if (stateReply) *stateReply = r;
        pc.transfer();
    }

    const std::unique_ptr<UpdatePackage> pkg = clockPackage();
};

// The device as the socket tests run it: only the TQD program outdated, and
// quick to end once the line is quiet.
DeviceConfig socketDeviceConfig() {
    DeviceConfig c = config(Role::Clock, kOnlyTqdProgramOutdated);
    c.lingerMs = 200;
    c.blockWaitMs = kSlowPcMs;
    return c;
}

// A whole update of the socket tests' device by a PC on fd; whether the
// transfer ended normally.
bool updateOver(int fd, const UpdatePackage& pkg) {
    SocketTransport t(fd);
    Pc pc(t, pkg);
    Frame r;
    EXPECT_TRUE(pc.wake());
    EXPECT_TRUE(pc.identify(0, r) && pc.identify(0, r) && pc.stateClock(r));
    pc.transfer();
    return pc.serve(true, 0);
}

}  // namespace

TEST_F(SimDeviceTest, LoftClockFetchesEveryOutdatedComponentInChainOrder) {
    // The WEX program is current; the rest differ or are missing.
    Rig rig(*pkg, config(Role::Clock, {{TqdProgramV2, 0x0320}, {WexProgramV2, 0x0324}, {TqdBios, 0x0210}}));
    Pc& pc = rig.pc;
    ASSERT_TRUE(pc.wake());
    Frame r;
    ASSERT_TRUE(pc.identify(0, r));
    ASSERT_EQ(r.data.size(), kIdentifyReplySize);
    EXPECT_EQ(be16(r.data, 5), kDeviceTypeNewClock);
    ASSERT_TRUE(pc.stateClock(r));
    ASSERT_EQ(r.data.size(), 320u);
    EXPECT_EQ(be16(r.data, 0), 0x0324);   // WEX program
    EXPECT_EQ(be16(r.data, 32), 0x0320);  // TQD program
    EXPECT_EQ(be16(r.data, 256), 0);      // WEX BIOS: not installed
    EXPECT_EQ(be16(r.data, 288), 0x0210); // TQD BIOS
    pc.transfer();
    ASSERT_TRUE(pc.serve(true, 0));

    // TQD BIOS (6), WEX BIOS (5), TQD program (4); each ends with index 0.
    std::vector<std::pair<int, int>> expected;
    for (int b = 1; b >= 0; --b) expected.push_back({6, b});
    for (int b = 94; b <= 95; ++b) expected.push_back({5, b});
    for (int b = 4; b >= 0; --b) expected.push_back({4, b});
    EXPECT_EQ(pc.requests, expected);

    const SessionReport& rep = rig.close();
    EXPECT_EQ(rep.outcome(), 0) << rep.text();
    EXPECT_EQ(rep.requested, expected.size());
    EXPECT_EQ(rep.received, expected.size());
    EXPECT_EQ(rep.retried + rep.mismatched + rep.neverReceived + rep.headerMismatches + rep.protocolErrors, 0u);
    EXPECT_EQ(rep.reidentifications, 3u);
    ASSERT_EQ(rep.components.size(), 3u);
    EXPECT_EQ(rep.components[2].oldVersion, 0x0320);
    EXPECT_EQ(rep.components[2].newVersion, 0x0324);
    EXPECT_EQ(rig.installed[TqdProgramV2], 0x0324);
    EXPECT_EQ(rig.installed[WexBios], 0x0211);
}

// Each request is checked against what a PC sends; any other contents fail
// the session even when nothing else went wrong. The devices here want
// nothing, so the transfer ends at once.
TEST_F(SimDeviceTest, RequestsOtherThanAPcSendsFailTheSession) {
    const auto stationPkg = stationPackage();
    auto identify = [](const UpdatePackage& p, uint16_t pc, uint16_t type) {
        Bytes d{static_cast<uint8_t>(pc >> 8), static_cast<uint8_t>(pc), 0x28, 0x03, 0x07,
                static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
        d.insert(d.end(), p.header + 0x100, p.header + 0x120);
        return d;
    };
    auto clockState = [](const UpdatePackage& p, bool withBiosPiece) {
        Bytes d(p.header, p.header + 0x100);
        if (withBiosPiece) d.insert(d.end(), p.header + 0x380, p.header + 0x3C0);
        return d;
    };
    auto stationState = [](const UpdatePackage& p) {
        Bytes d(p.header + 0x3C0, p.header + 0x400);
        d.resize(320, 0);
        return d;
    };
    const Bytes password(kTransferPassword, kTransferPassword + 13);
    auto changed = [](Bytes b, size_t at, uint8_t x = 0x01) {
        b[at] ^= x;
        return b;
    };
    auto shortened = [](Bytes b) {
        b.pop_back();
        return b;
    };
    struct Case {
        const char* name;
        Role role;
        uint16_t simPc;        // the PC version the device expects
        uint16_t simType;      // the device type it expects (0: by package)
        Bytes identify, state, transfer;
        int outcome;
        size_t stateReply;     // data bytes of the state reply
    };
    const UpdatePackage& c = *pkg;
    const UpdatePackage& z = *stationPkg;
    const Case cases[] = {
        {"as a PC sends", Role::Clock, 0x0200, 0, identify(c, 0x0200, 0x206B), clockState(c, true), password, 0, 320},
        {"PC version 0100: short state, BIOS still in the reply", Role::Clock, 0x0100, 0,
         identify(c, 0x0100, 0x206B), clockState(c, false), password, 0, 320},
        {"-devtyp 2070", Role::Clock, 0x0200, 0x2070, identify(c, 0x0200, 0x2070), clockState(c, true), password, 0,
         320},
        {"other PC version", Role::Clock, 0x0200, 0, identify(c, 0x0201, 0x206B), clockState(c, true), password, 1,
         320},
        {"other constant byte", Role::Clock, 0x0200, 0, changed(identify(c, 0x0200, 0x206B), 3), clockState(c, true),
         password, 1, 320},
        {"device type 0 with a 256-block package", Role::Clock, 0x0200, 0, identify(c, 0x0200, 0), clockState(c, true),
         password, 1, 320},
        {"other identify header bytes", Role::Clock, 0x0200, 0, changed(identify(c, 0x0200, 0x206B), 7 + 31),
         clockState(c, true), password, 1, 320},
        {"identify one byte short", Role::Clock, 0x0200, 0,
         shortened(identify(c, 0x0200, 0x206B)), clockState(c, true),
         password, 1, 320},
        {"short state form at PC version 0200", Role::Clock, 0x0200, 0, identify(c, 0x0200, 0x206B),
         clockState(c, false), password, 1, 320},
        {"long state form below PC version 0200", Role::Clock, 0x0100, 0, identify(c, 0x0100, 0x206B),
         clockState(c, true), password, 1, 320},
        {"other state header bytes", Role::Clock, 0x0200, 0, identify(c, 0x0200, 0x206B),
         changed(clockState(c, true), 0x100 + 0x20), password, 1, 320},
        {"club-station form", Role::Station, 0x0200, 0, identify(z, 0x0200, 0x206B), stationState(z), password, 0, 320},
        {"club-station form, filler not zero", Role::Station, 0x0200, 0, identify(z, 0x0200, 0x206B),
         changed(stationState(z), 300), password, 1, 320},
        {"club-station form, header of the loft clock", Role::Station, 0x0200, 0, identify(z, 0x0200, 0x206B),
         clockState(z, true), password, 1, 320},
        {"other transfer password", Role::Clock, 0x0200, 0, identify(c, 0x0200, 0x206B), clockState(c, true),
         changed(password, 12), 1, 320},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool station = k.role == Role::Station;
        std::map<int, uint16_t> installed =
            station ? std::map<int, uint16_t>{{ZmsProgram, 0x0106}}
                    : std::map<int, uint16_t>{{TqdProgramV2, 0x0324}, {WexProgramV2, 0x0324}, {TqdBios, 0x0211},
                                              {WexBios, 0x0211}};
        DeviceConfig cfg = config(k.role, installed);
        cfg.pcVersion = k.simPc;
        cfg.pcDeviceType = k.simType;
        Rig rig(station ? z : c, cfg);
        Pc& pc = rig.pc;
        ASSERT_TRUE(pc.wake());
        Frame r;
        ASSERT_TRUE(pc.exchange(CMD_IDENTIFY, k.identify, CMD_IDENTIFY, r));
        ASSERT_TRUE(pc.exchange(CMD_STATE, k.state, CMD_STATE, r));
        EXPECT_EQ(r.data.size(), k.stateReply);
        pc.send(CMD_TRANSFER, k.transfer);
        pc.await(r, 1000);
        const SessionReport& rep = rig.close();
        EXPECT_EQ(rep.outcome(), k.outcome) << rep.text();
        EXPECT_EQ(rep.headerMismatches + rep.protocolErrors > 0, k.outcome != 0) << rep.text();
    }
}


TEST_F(SimDeviceTest, DamagedBlockIsRequestedAgainAndWrongBlockIsCaught) {
    const DeviceConfig cfg = config(Role::Clock, kOnlyTqdProgramOutdated);
    Rig rig(*pkg, cfg);
    ASSERT_NO_FATAL_FAILURE(openClockTransfer(rig.pc));
    ASSERT_TRUE(rig.pc.serve(true, 0, {{4, 3}}));
    const SessionReport& rep = rig.close();
    EXPECT_EQ(rep.requested, 6u);
    EXPECT_EQ(rep.received, 5u);
    EXPECT_EQ(rep.retried, 1u);
    EXPECT_EQ(rep.badFrames, 1u);
    EXPECT_EQ(rep.outcome(), 0) << rep.text();

    // A block that arrives intact but with other content: counted, and the
    // component is not taken as installed.
    Rig rig2(*pkg, cfg);
    Pc& pc2 = rig2.pc;
    ASSERT_NO_FATAL_FAILURE(openClockTransfer(pc2));
    Frame req;
    ASSERT_TRUE(pc2.await(req));
    Bytes wrong{req.data[0], req.data[1]};
    wrong.resize(2 + kBlockRecordSize, 0x77);
    pc2.send(CMD_BLOCK, wrong);
    ASSERT_TRUE(pc2.serve(true, 0));
    const SessionReport& rep2 = rig2.close();
    EXPECT_EQ(rep2.mismatched, 1u);
    EXPECT_EQ(rep2.outcome(), 1);
    ASSERT_EQ(rep2.components.size(), 1u);
    EXPECT_FALSE(rep2.components[0].verified);
    EXPECT_EQ(rig2.installed.count(TqdProgramV2), 0u);
}

TEST_F(SimDeviceTest, SecondCopyOfATakenBlockIsDroppedNotAnsweredAgain) {
    // The PC answered a request that reached it twice: the second copy comes
    // after the device has moved on to the next block.
    Rig rig(*pkg, config(Role::Clock, kOnlyTqdProgramOutdated));
    Pc& pc = rig.pc;
    ASSERT_NO_FATAL_FAILURE(openClockTransfer(pc));
    Frame first;
    ASSERT_TRUE(pc.await(first));
    ASSERT_EQ(first.command, CMD_BLOCK_REQUEST);
    bool withKind = false;
    const int stored = storedBlockFor(pkg->blockCount, static_cast<uint8_t>(first.data[0] - kKindByteBase),
                                      first.data[1], &withKind);
    ASSERT_GE(stored, 0);
    Bytes block{first.data[0], first.data[1]};
    block.insert(block.end(), pkg->block(stored), pkg->block(stored) + kBlockRecordSize);
    pc.send(CMD_BLOCK, block);
    pc.send(CMD_BLOCK, block);
    ASSERT_TRUE(pc.serve(true, 0));
    ASSERT_FALSE(pc.requests.empty());
    EXPECT_EQ(pc.requests[0].second, first.data[1] - 1) << "the next block, asked for once";
    const SessionReport& rep = rig.close();
    EXPECT_EQ(rep.mismatched, 0u);
    EXPECT_EQ(rep.retried, 0u);
    EXPECT_EQ(rep.outcome(), 0) << rep.text();
}

TEST_F(SimDeviceTest, SilentPcLetsTheDeviceRetryThenGiveUp) {
    DeviceConfig cfg = config(Role::Clock);
    cfg.maxRetries = 3;
    Rig rig(*pkg, cfg);
    ASSERT_NO_FATAL_FAILURE(openClockTransfer(rig.pc));
    Frame r;
    int requests = 0;
    while (rig.pc.await(r, 5000)) requests += r.command == CMD_BLOCK_REQUEST;
    EXPECT_EQ(requests, 4);
    const SessionReport& rep = rig.close();
    EXPECT_TRUE(rep.gaveUp);
    EXPECT_EQ(rep.retried, 3u);
    EXPECT_EQ(rep.neverReceived, 2u + 2 + 3 + 5);  // every block of all four components
    EXPECT_EQ(rep.outcome(), 1);
}

TEST_F(SimDeviceTest, StationUpdatesWithoutReidentificationOrRelaysToItsClock) {
    const auto stationPkg = stationPackage();
    {
        Rig rig(*stationPkg, config(Role::Station, {{ZmsProgram, 0x0105}}));
        Pc& pc = rig.pc;
        ASSERT_TRUE(pc.wake());
        Frame r;
        ASSERT_TRUE(pc.identify(0, r));
        EXPECT_EQ(be16(r.data, 0), 0x0105);
        EXPECT_EQ(be16(r.data, 5), kDeviceTypeClubStation);
        ASSERT_TRUE(pc.stateStation(r));
        EXPECT_EQ(r.data.size(), 320u);
        pc.transfer();
        ASSERT_TRUE(pc.serve(false, 0));
        EXPECT_EQ(pc.requests.size(), 4u);
        EXPECT_EQ(pc.requests.back(), (std::pair<int, int>{7, 0}));
        const SessionReport& rep = rig.close();
        EXPECT_EQ(rep.outcome(), 0) << rep.text();
        EXPECT_EQ(rig.installed[ZmsProgram], 0x0106);
    }
    {
        // Current station, outdated clock behind it.
        Rig rig(*stationPkg, config(Role::StationClock, {{ZmsProgram, 0x0106}, {TqdProgramV2, 0x0300}}));
        Pc& pc = rig.pc;
        ASSERT_TRUE(pc.wake());
        Frame r;
        ASSERT_TRUE(pc.identify(0, r) && pc.stateStation(r));
        pc.transfer();
        ASSERT_TRUE(pc.serve(false, 0));  // ends at once
        EXPECT_TRUE(pc.requests.empty());
        ASSERT_TRUE(pc.exchange(CMD_RELAY, {}, CMD_RELAY, r));
        ASSERT_TRUE(pc.wake());  // now the clock answers
        ASSERT_TRUE(pc.identify(0, r));
        EXPECT_EQ(be16(r.data, 5), kDeviceTypeNewClock);
        ASSERT_TRUE(pc.stateClock(r));
        pc.transfer();
        ASSERT_TRUE(pc.serve(true, 0));
        EXPECT_EQ(pc.requests.size(), 1u + 2);  // TQD BIOS, then TQD program
        const SessionReport& rep = rig.close();
        EXPECT_TRUE(rep.relayed);
        EXPECT_EQ(rep.outcome(), 0) << rep.text();
        EXPECT_EQ(rig.installed[TqdProgramV2], 0x0324);
    }
}

TEST_F(SimDeviceTest, OldClockReportsNoBiosAndNothingWantedEndsAtOnce) {
    const auto oldPkg = makePackage(96, {{TqdProgramV2, 0x0150, 0x0150, image(3000, 8)}});
    Rig rig(*oldPkg, config(Role::OldClock, {{TqdProgramV2, 0x0150}}));
    Frame state;
    ASSERT_NO_FATAL_FAILURE(openClockTransfer(rig.pc, &state));
    EXPECT_EQ(state.data.size(), 256u);  // below type 0x2000: no BIOS descriptors
    ASSERT_TRUE(rig.pc.serve(true, 0));
    EXPECT_TRUE(rig.pc.requests.empty());
    const SessionReport& rep = rig.close();
    EXPECT_TRUE(rep.transferEnded);
    EXPECT_EQ(rep.outcome(), 0);
}

TEST_F(SimDeviceTest, FaultSwitches) {
    {
        // Silent until the power-up delay has passed.
        std::map<int, uint16_t> installed;
        const DeviceConfig cfg = config(Role::Clock);
        SimSession s(cfg, *pkg, installed);
        Bytes out;
        const Bytes stream(49, kWakeUpByte);
        for (uint64_t now = 0; now < 290; now += 10) {
            s.receive(stream.data(), stream.size(), now);
            s.takeOutput(now, out);
        }
        EXPECT_TRUE(out.empty());
        s.receive(stream.data(), stream.size(), 310);
        s.takeOutput(310, out);
        EXPECT_FALSE(out.empty());
    }
    struct Case {
        const char* name;
        std::string faults;
        bool wakes;
    };
    const Case cases[] = {{"silent", "silent", false}, {"echo", "echo", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceConfig cfg = config(Role::Clock);
        std::string error;
        ASSERT_TRUE(parseFaults(c.faults, cfg.faults, error));
        Rig rig(*pkg, cfg);
        EXPECT_EQ(rig.pc.wake(), c.wakes);
    }
    {
        // Every second frame damaged: the PC sees bad frames among good ones.
        DeviceConfig cfg = config(Role::Clock);
        cfg.faults.corruptEvery = 2;
        Rig rig(*pkg, cfg);
        Pc& pc = rig.pc;
        ASSERT_TRUE(pc.wake());
        Frame r;
        for (int i = 0; i < 4; ++i) pc.identify(0, r);
        EXPECT_GE(pc.badFrames, 2);
    }
    {
        // Late replies miss the PC's 500 ms wait but do come.
        DeviceConfig cfg = config(Role::Clock);
        cfg.faults.lateMs = 2000;
        Rig rig(*pkg, cfg);
        Pc& pc = rig.pc;
        ASSERT_TRUE(pc.wake());
        Frame r;
        pc.send(CMD_STATE, Bytes(320, 0));
        EXPECT_FALSE(pc.await(r, 500));
        EXPECT_TRUE(pc.await(r, 3000));
        EXPECT_EQ(r.command, CMD_STATE);
    }
    {
        // The link is dropped after two good blocks.
        DeviceConfig cfg = config(Role::Clock);
        cfg.faults.dropAfterBlocks = 2;
        Rig rig(*pkg, cfg);
        Pc& pc = rig.pc;
        ASSERT_NO_FATAL_FAILURE(openClockTransfer(pc));
        Frame r;
        for (int i = 0; i < 2 && pc.await(r); ++i) {
            Bytes d{r.data[0], r.data[1]};
            const int stored = storedBlockFor(pkg->blockCount, r.data[0] - kKindByteBase, r.data[1], nullptr);
            d.insert(d.end(), pkg->block(stored), pkg->block(stored) + kBlockRecordSize);
            pc.send(CMD_BLOCK, d);
        }
        EXPECT_TRUE(rig.t.session.dropRequested());
    }
}

TEST(SimServer, UpdateOverASocketPair) {
    for (bool appended : {false, true}) {
        SCOPED_TRACE(appended ? "program with appended package" : "container file");
        const auto pkg = clockPackage(appended);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        DeviceConfig cfg = socketDeviceConfig();
        cfg.powerUpMs = 100;
        std::map<int, uint16_t> installed = cfg.installed;
        std::atomic<bool> stop{false};
        SessionReport report;
        bool peerClosed = true;
        std::thread device([&] {
            report = serveSession(fds[1], cfg, *pkg, installed, stop, monotonicMs() + 60000, &peerClosed);
        });
        EXPECT_TRUE(updateOver(fds[0], *pkg));
        device.join();  // ends by itself once the line has gone quiet
        close(fds[0]);
        close(fds[1]);
        EXPECT_FALSE(peerClosed);
        EXPECT_EQ(report.outcome(), 0) << report.text();
        EXPECT_EQ(report.requested, 5u);
        EXPECT_EQ(report.received, 5u);
        EXPECT_EQ(report.headerMismatches, 0u);
        EXPECT_EQ(installed[TqdProgramV2], 0x0324);
    }
}

// A run of several sessions over TCP, as a soak test drives it: the fault
// strikes only every second session, every session starts from the
// configured versions, and the run's status ignores the picked sessions.
TEST(SimServer, RepeatedSessionsWithAFaultEveryNth) {
    const auto pkg = clockPackage();
    DeviceConfig cfg = socketDeviceConfig();
    cfg.powerUpMs = 50;
    cfg.restartMs = 100;
    cfg.faults.dropAfterBlocks = 1;
    std::map<int, uint16_t> installed = cfg.installed;
    ServerOptions options;
    options.port = 0;
    options.sessions = 3;
    options.faultEvery = 2;
    options.resetInstalled = true;
    options.quiet = true;
    char reportPath[] = "/tmp/korvel-sim-report-XXXXXX";
    const int reportFd = mkstemp(reportPath);
    ASSERT_GE(reportFd, 0);
    close(reportFd);
    options.reportPath = reportPath;
    std::atomic<int> port{0};
    options.listening = [&](int p) { port.store(p); };
    std::atomic<bool> stop{false};
    int status = -1;
    std::thread server([&] { status = runServer(options, cfg, *pkg, installed, stop); });
    for (int i = 0; i < 6000 && port.load() == 0; ++i) usleep(10 * 1000);
    ASSERT_NE(port.load(), 0);

    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port.load()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The TQD program is wanted each time: its version was forgotten.
        EXPECT_EQ(updateOver(fd, *pkg), session != 2);
        close(fd);
    }
    server.join();
    EXPECT_EQ(status, 0);

    std::FILE* f = std::fopen(reportPath, "r");
    ASSERT_NE(f, nullptr);
    std::string json(1 << 16, '\0');
    json.resize(std::fread(json.data(), 1, json.size(), f));
    std::fclose(f);
    unlink(reportPath);
    // Session by session: outcome, fault, and the blocks never received.
    size_t at = 0;
    const struct {
        const char* outcome;
        const char* fault;
        const char* missing;
    } expected[] = {{"\"outcome\": 0", "\"fault_injected\": false", "\"missing\": \"\""},
                    {"\"outcome\": 1", "\"fault_injected\": true", "\"missing\": \"0-3\""},
                    {"\"outcome\": 0", "\"fault_injected\": false", "\"missing\": \"\""}};
    const std::string sessionStart = "{\"device\": \"clock\", \"outcome\"";
    for (const auto& e : expected) {
        at = json.find(sessionStart, at);
        ASSERT_NE(at, std::string::npos) << json;
        const size_t end = json.find(sessionStart, at + 1);
        const std::string one = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_EQ(one.find(e.outcome), sessionStart.size() - 9) << one;
        EXPECT_NE(one.find(e.fault), std::string::npos) << one;
        EXPECT_NE(one.find(e.missing), std::string::npos) << one;
        at = end;
    }
    EXPECT_EQ(at, std::string::npos) << "more than three sessions";
}
