/*
 * Exercises the channel layer from its naming rules to live links: which names mean a serial port
 * or a socket, how the traffic log lays out its lines, and how serial and TCP links send, receive,
 * wait, stop and fail. The link tests talk to a test line peer or a local TCP server. Fixtures
 * install a RecordingHost before making a channel and remove it only after the channel is gone, so
 * every message box the channel shows is recorded. FaultyIo wraps the real port layer to inject
 * failures and timing hooks, and a Channel takes ownership of it. Tests that need hardware or a
 * line peer skip when none is available.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "channel/clock.h"
#include "channel/port_name.h"
#include "channel/thread_exception.h"
#include "platform/host.h"
#include "support/recording_host.h"
#include "test_peer.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#endif

using namespace korvel;
using korvel::test::RecordingHost;
using namespace std::chrono_literals;

namespace {

// The message boxes the channel showed, as "title|text".
std::vector<std::string> taken(RecordingHost& host) {
    std::vector<std::string> out;
    // Joining title and text with a bar lets a whole box be compared as one string, e.g. title
    // "Error" and text "X" give "Error|X".
    for (const RecordingHost::Box& b : host.boxes()) out.push_back(b.title + "|" + b.text);
    return out;
}

// The real port layer with faults that the OS will not produce on demand.
class FaultyIo final : public PortIo {
public:
    // With valid false, valid() reports false whatever the real layer says. With failConfigure
    // true, configureSerial fails after openSerial has already succeeded, so closing the port is
    // left to the channel.
    explicit FaultyIo(bool valid = true, bool failConfigure = false)
        : real_(PortIo::create()), valid_(valid), failConfigure_(failConfigure) {}
    bool valid() const override { return valid_ && real_->valid(); }
    void interrupt(Waker w) override {
        // std::exchange empties the hook before calling it, so it runs at most once, even if
        // interrupt is called again while the hook is still running.
        if (beforeFirstInterrupt) std::exchange(beforeFirstInterrupt, nullptr)();
        real_->interrupt(w);
    }
    bool serialOpen() const override { return real_->serialOpen(); }
    bool openSerial(const std::string& p, OsError* e) override { return real_->openSerial(p, e); }
    bool clearLineErrors(uint32_t* w, uint32_t* q) override { return real_->clearLineErrors(w, q); }
    bool purge(bool r) override { return real_->purge(r); }
    bool configureSerial(const LineSettings& l, AppliedLine* a, OsError* e) override {
        // Fails without touching the real port and without filling e, so the failure carries no OS
        // error.
        if (failConfigure_) return false;
        return real_->configureSerial(l, a, e);
    }
    void closeSerial() override { real_->closeSerial(); }
    IoResult waitLineEvent(uint32_t* ev, OsError* e) override {
        // Copies the running count just before blocking, so the published value trails the reads
        // until the receive thread comes back to wait.
        receivedBeforeWait.store(received_.load());
        return real_->waitLineEvent(ev, e);
    }
    bool readAvailable(uint8_t* b, uint32_t n, uint32_t* g, OsError* e) override {
        const bool ok = real_->readAvailable(b, n, g, e);
        // Only successful reads are counted, using the byte count that the real layer wrote to *g.
        if (ok) received_ += *g;
        return ok;
    }
    bool hasSocket() const override { return real_->hasSocket(); }
    bool createSocket(OsError* e) override { return real_->createSocket(e); }
    bool lookupIPv4(const std::string& h, uint32_t* a, OsError* e) override { return real_->lookupIPv4(h, a, e); }
    bool connectSocket(uint32_t a, uint16_t p, OsError* e) override { return real_->connectSocket(a, p, e); }
    void shutdownSocket() override { real_->shutdownSocket(); }
    void closeSocket() override { real_->closeSocket(); }
    IoResult waitSocketData(OsError* e) override { return real_->waitSocketData(e); }
    bool receiveSocket(uint8_t* b, uint32_t n, uint32_t* g, OsError* e) override { return real_->receiveSocket(b, n, g, e); }
    IoResult startWrite(const uint8_t* d, uint32_t n, uint32_t* w, OsError* e) override { return real_->startWrite(d, n, w, e); }
    IoResult awaitWrite(uint32_t* w, OsError* e) override { return real_->awaitWrite(w, e); }
    void abandonWrite() override { real_->abandonWrite(); }

    // Runs once, on the thread that first interrupts the port's waits (set
    // it before the I/O threads run).
    std::function<void()> beforeFirstInterrupt;
    // Bytes read from the line, as counted when the receive thread next
    // waits for line events: by then every one of them is in the ring.
    std::atomic<uint64_t> receivedBeforeWait{0};

private:
    // Created by PortIo::create(); every call that is not faulted is forwarded to it unchanged.
    std::unique_ptr<PortIo> real_;
    bool valid_;
    bool failConfigure_;
    // Running total, raised by readAvailable and copied into receivedBeforeWait by waitLineEvent.
    std::atomic<uint64_t> received_{0};
};

// Deterministic test data: each step is a linear congruential update of a 32-bit seed (wrapping
// modulo 2^32), so the same seed always yields the same bytes and a send can be compared byte for
// byte.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        // The cast keeps bits 16 to 23 of the new seed.
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Reads n bytes with the engine's pattern: readByte, else wait, then readByte.
std::vector<uint8_t> readBytes(ByteLink& link, size_t n, uint32_t timeoutMs = 3000) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        int16_t b = link.readByte();
        // A negative readByte means no byte is ready. The wait is tried once per missing byte, and
        // a second miss ends the loop early, so the caller's comparison against the expected
        // vector shows the shortfall.
        if (b < 0 && link.waitForReceiveData(timeoutMs)) b = link.readByte();
        if (b < 0) break;
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// Reads the whole of a temporary stream.
std::string streamText(FILE* f) {
    // Flushing and rewinding make every call return all of the text from the start, so a test can
    // read the same log more than once as it grows.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// ------------------------------------------------------------------ names

TEST(ChannelNames, SerialOrSocketByName) {
    struct Case {
        const char* name;
        bool serial;
    } cases[] = {
        {"COM1", true},   {"com7", true},   {"Com123", true}, {"label@COM4", true}, {"COM1234", false},
        {"COM", false},   {"COMX", false},  {"LPT1", false},  {"COM1a", false},     {"10.0.0.1", false},
        {"a@b@com9", true},
    };
    // Per the cases: "COM" plus one to three digits in any letter case, optionally after a label
    // that runs to the last '@'. Four digits, trailing letters or a bare "COM" mean a socket name,
    // and null is not serial.
    for (const auto& c : cases) EXPECT_EQ(ChannelBase::isSerialPortName(c.name), c.serial) << c.name;
    EXPECT_FALSE(ChannelBase::isSerialPortName(nullptr));
}

// The one rule for COM names that the channel, the port list and the "c"
// option share.
TEST(ChannelNames, ComNameRule) {
    const struct {
        const char* name;
        int number;  // -1: not a COM name
        bool namesPort;
    } cases[] = {
        {"COM1", 1, true},     {"com07", 7, true},    {"COM256", 256, true}, {"COM257", 257, false},
        {"COM999", 999, false}, {"COM0", 0, false},   {"COM", -1, false},    {"COM1234", -1, false},
        {"COM 7", -1, false},   {"COM+5", -1, false}, {"COM1a", -1, false},  {"LPT1", -1, false},
        {"x@COM3", -1, false},  {"", -1, false},
    };
    // comNameNumber accepts "COM" plus one to three digits, with leading zeros, and no label;
    // otherwise it gives -1. isComPortNumber accepts only 1 to 256, so COM0 and COM257 parse but
    // name no port.
    for (const auto& c : cases) {
        EXPECT_EQ(comNameNumber(c.name), c.number) << c.name;
        EXPECT_EQ(isComPortNumber(c.number), c.namesPort) << c.name;
    }
    EXPECT_EQ(comName(12), "COM12");
    // withoutLabel keeps what follows the last '@': "a@b@COM3" gives "COM3". A name without '@' is
    // unchanged, and a trailing '@' leaves the empty string.
    EXPECT_EQ(withoutLabel("a@b@COM3"), "COM3");
    EXPECT_EQ(withoutLabel("COM3"), "COM3");
    EXPECT_EQ(withoutLabel("desk@"), "");
}

TEST(ChannelNames, DevicePathOfEachName) {
    struct Case {
        const char* name;
        bool serial;
        const char* path;
    } cases[] = {
#ifdef _WIN32
        {"COM1", true, "\\\\.\\COM1"},
        {"com12", true, "\\\\.\\com12"},
        {"/dev/ttyUSB0", false, ""},
#else
        {"COM1", true, "/dev/ttyS0"},
        {"com12", true, "/dev/ttyS11"},
        {"COM0", true, ""},  // names no device: the open fails
        {"COM256", true, "/dev/ttyS255"},
        {"COM257", true, ""},  // a COM name, but no port number
        {"x@COM3", true, "/dev/ttyS2"},
        {"/dev/ttyUSB0", true, "/dev/ttyUSB0"},
        {"/dev/pts/3", true, "/dev/pts/3"},
#endif
        {"device.local:2101", false, ""},
        {"LPT1", false, ""},
    };
    for (const auto& c : cases) {
        // Starting from "stale" shows that serialDevicePath always overwrites the path, with the
        // empty string when no device applies.
        std::string path = "stale";
        EXPECT_EQ(serialDevicePath(c.name, &path), c.serial) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
}

TEST(ChannelNames, SocketAddressText) {
    struct Case {
        const char* name;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"10.1.2.3", true, "10.1.2.3", 0},
        {"10.1.2.3:", true, "10.1.2.3", 0},  // lone colon: the default port
        {"host:5000", true, "host", 5000},
        {"label@host:5000", true, "host", 5000},
        {"a@b@host:7", true, "host", 7},
        {"host:65535", true, "host", 65535},
        {"host:0", false, "host", 0},
        {"host:65536", false, "host", 0},
        {"host:123456", false, "host", 0},  // suffix longer than six characters
        {"host:abc", false, "host", 0},
        {"host:-5", false, "host", 0},
        {"host:80x", true, "host", 80},  // leading digits, as an integer parser reads them
    };
    for (const auto& c : cases) {
        std::string host;
        uint16_t port = 99;
        // The host is the text after the last '@' and before the colon, and it is filled even when
        // the call fails. A missing port or a bare colon gives 0 (the default), 0 and values above
        // 65535 are rejected, and trailing text after the digits is ignored.
        EXPECT_EQ(ChannelBase::parseSocketAddress(c.name, &host, &port), c.ok) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
        // port starts at 99 and is checked only on success, so what a failed parse leaves in it is
        // not tested.
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.name;
        }
    }
    std::string host;
    uint16_t port;
    EXPECT_FALSE(ChannelBase::parseSocketAddress(nullptr, &host, &port));
}

// ------------------------------------------------------------------ traffic log

uint32_t fakeMs = 0;
// The log's time source; tests set fakeMs to control every stamp it writes.
uint32_t fakeTime() { return fakeMs; }

struct TrafficLogTest : ::testing::Test {
    void SetUp() override {
        // fakeMs is a global that outlives each test, so every test starts it again at 1000.
        fakeMs = 1000;
        stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        log.setTimeSource(fakeTime);
        log.attach(stream);
    }
    // The text so far; the log keeps the stream open.
    std::string text() { return streamText(stream); }
    // Taking a vector lets callers pass brace lists; the log itself gets a pointer and a length.
    void rx(std::vector<uint8_t> b) { log.traceReceived(b.data(), static_cast<uint32_t>(b.size())); }
    void tx(std::vector<uint8_t> b) { log.traceTransmitted(b.data(), static_cast<uint32_t>(b.size())); }
    FILE* stream = nullptr;
    TrafficLog log;
};

// Each line starts with a newline and an 8-column millisecond stamp, then "<==  " for received or
// " ==> " for transmitted bytes, in upper-case hex. Within a chunk, FE ends the line after it.
// Across chunks, only a line holding a lone FE stays open, for the same direction and a short gap
// (20 ms joins, 50 ms does not). A change of direction always starts a new line.
TEST_F(TrafficLogTest, LinesSplitByDirectionTimeAndFE) {
    struct Step {
        char dir;  // 'r' receive, 't' transmit
        uint32_t advanceMs;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* expected;
    } cases[] = {
        {"a byte other than FE closes the line", {{'r', 0, {0x41, 0x42}}, {'r', 10, {0x43}}},
         "\n    1000 ms <==  41 42\n    1010 ms <==  43"},
        {"FE after other bytes does not keep the line", {{'r', 0, {0x41, 0xFE}}, {'r', 20, {0x42}}},
         "\n    1000 ms <==  41 FE\n    1020 ms <==  42"},
        {"a lone FE keeps the line for 40 ms", {{'r', 0, {0xFE}}, {'r', 20, {0x42}}}, "\n    1000 ms <==  FE 42"},
        {"after 50 ms a new line starts", {{'r', 0, {0xFE}}, {'r', 50, {0x42}}},
         "\n    1000 ms <==  FE\n    1050 ms <==  42"},
        {"FE inside a chunk ends the line", {{'t', 0, {0x01, 0xFE, 0x02, 0xFE}}},
         "\n    1000 ms  ==> 01 FE\n    1000 ms  ==> 02 FE"},
        {"a received chunk splits two transmitted ones",
         {{'t', 0, {0xFE, 0xFE}}, {'r', 1, {0x10}}, {'t', 1, {0x20}}},
         "\n    1000 ms  ==> FE\n    1000 ms  ==> FE\n    1001 ms <==  10\n    1002 ms  ==> 20"},
    };
    for (const auto& c : cases) {
        // A fresh log and stream per case, so an open FE line from one case cannot carry into the
        // next.
        TrafficLog l;
        FILE* f = std::tmpfile();
        l.setTimeSource(fakeTime);
        l.attach(f);
        fakeMs = 1000;
        for (const auto& s : c.steps) {
            fakeMs += s.advanceMs;
            if (s.dir == 'r')
                l.traceReceived(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
            else
                l.traceTransmitted(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
        }
        EXPECT_EQ(streamText(f), c.expected) << c.what;
    }
}

TEST_F(TrafficLogTest, OpeningLinesZeroAndWideStamps) {
    // Stamps are the time source minus the zero: 1000 - 400 gives 600. Later, 123456789 + 400 -
    // 400 gives a stamp wider than eight columns, which is printed in full.
    log.setZeroMs(400);
    // Arguments: name, data bits, parity, stop bits, baud, failed. The line reads "---- ", then
    // "OPEN FAILED " if failed, then the name, "8N1", the baud and "Bd".
    log.serialOpened("COM1", 8, 'N', 1, 9600, false);
    log.serialOpened("COM9", 8, 'N', 1, 9600, true);
    log.socketOpened("x@10.0.0.1", 2101, false);
    // Socket lines print the name as given, label and any port text included, then a colon and the
    // port: "host:5" with port 5 gives "host:5:5".
    log.socketOpened("host:5", 5, true);
    fakeMs = 123456789 + 400;
    rx({0x55});
    EXPECT_EQ(text(),
              "\n     600 ms ---- COM1 8N1 9600 Bd"
              "\n     600 ms ---- OPEN FAILED COM9 8N1 9600 Bd"
              "\n     600 ms ---- SOCKET x@10.0.0.1:2101"
              "\n     600 ms ---- SOCKET OPEN FAILED host:5:5"
              "\n123456789 ms <==  55");
}

TEST_F(TrafficLogTest, OpeningLineBreaksAnOpenByteLine) {
    // A lone FE would keep its line open; the opening line still starts its own line, and the next
    // byte starts another.
    rx({0xFE});
    log.serialOpened("COM1", 8, 'N', 1, 9600, false);
    rx({0x01});
    EXPECT_EQ(text(), "\n    1000 ms <==  FE\n    1000 ms ---- COM1 8N1 9600 Bd\n    1000 ms <==  01");
}

TEST_F(TrafficLogTest, StopWritesDateLineAndDetaches) {
    // The stop closes the stream, so this case writes to a file of its own.
    const std::string path = ::testing::TempDir() + "korvel_log_stop.txt";
    // Removing any leftover file first means the check sees only this run's text.
    std::remove(path.c_str());
    TrafficLog l;
    l.setTimeSource(fakeTime);
    ASSERT_TRUE(l.open(path));
    // Stop writes a "LOG stop : " line with the date and closes the stream; traces after that
    // write nothing, and a second stop does nothing.
    l.traceReceived(reinterpret_cast<const uint8_t*>("\x41"), 1);
    l.stop();
    l.traceReceived(reinterpret_cast<const uint8_t*>("\x42"), 1);  // nothing: no stream
    l.stop();
    FILE* f = std::fopen(path.c_str(), "r");  // text mode: Windows writes CR LF
    ASSERT_NE(f, nullptr);
    const std::string s = streamText(f);
    std::fclose(f);
    std::remove(path.c_str());
    const std::string head = "\n    1000 ms <==  41\n    1000 ms ---- LOG stop : ";
    ASSERT_EQ(s.substr(0, head.size()), head);
    // ctime's 24 characters with its own line break, three blanks, a line break.
    const std::string date = s.substr(head.size());
    ASSERT_EQ(date.size(), 24u + 1 + 3 + 1) << date;
    EXPECT_EQ(date.substr(24), "\n   \n");
}

TEST(TrafficLogDetached, WritesNothingAndDoesNotFail) {
    TrafficLog l;
    // With no stream attached, every call is a no-op and attached() stays false.
    l.traceReceived(reinterpret_cast<const uint8_t*>("A"), 1);
    l.serialOpened("COM1", 8, 'N', 1, 9600, false);
    l.stop();
    EXPECT_FALSE(l.attached());
}

// ------------------------------------------------------------------ serial line

testpeer::LinePeer& sharedPeer() {
    // Under Wine the COM port's other side is one TCP connection for the run.
    static testpeer::LinePeer peer;
    // A function-local static: created on first use and kept for the rest of the run.
    return peer;
}

struct SerialLink : ::testing::Test {
    void SetUp() override {
#ifdef _WIN32
        // On Windows every test shares one peer; on POSIX each test gets its own.
        peer = &sharedPeer();
#else
        own = std::make_unique<testpeer::LinePeer>();
        peer = own.get();
#endif
        if (!peer->ok()) GTEST_SKIP() << "no serial line to test with (see run_wine_serial.sh)";
        // Drops bytes left on the line by earlier tests, so reads see only this test's data.
        peer->drain();
        ch = std::make_unique<Channel>();
        installHost(&host);
    }
    void TearDown() override {
        // The channel goes first, so anything it reports while closing still reaches the recorder,
        // before the host is removed.
        ch.reset();
        installHost(nullptr);
    }
    bool open(uint32_t baud = 9600) {
        // configureAndOpen takes name, baud, parity, data bits, stop bits (a different order from
        // the log's serialOpened). startLink then starts the I/O threads, and both steps must
        // succeed.
        return ch->configureAndOpen(peer->portName(), baud, 'N', 8, 1) && ch->startLink();
    }
    RecordingHost host;
    std::unique_ptr<testpeer::LinePeer> own;
    testpeer::LinePeer* peer = nullptr;
    std::unique_ptr<Channel> ch;
};

TEST_F(SerialLink, LargeSendPassesThroughTheFullRing) {
    ASSERT_TRUE(open());
    const auto data = pattern(40000);
    std::vector<uint8_t> got;
    // The peer reads in parallel, so it keeps taking bytes while the channel feeds 40000 of them
    // through its ring.
    std::thread reader([&] { got = peer->read(data.size(), 5000); });
    EXPECT_TRUE(ch->sendBytes(data.data(), static_cast<int32_t>(data.size())));
    EXPECT_TRUE(ch->waitForTransmitComplete(10000));
    reader.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(ch->transmittedTotal(), 40000);
    // Done stays signalled until the next send.
    EXPECT_TRUE(ch->waitForTransmitComplete(0));
    ch->resetTransmitTotal();
    EXPECT_EQ(ch->transmittedTotal(), 0);
}

TEST_F(SerialLink, SendEdgesAndClosedLink) {
    const uint8_t b = 1;
    EXPECT_FALSE(ch->sendBytes(&b, 1));  // never opened
    ASSERT_TRUE(open());
    // A zero-length send succeeds, sends nothing, and leaves the following one-byte send as the
    // only byte the peer reads.
    EXPECT_TRUE(ch->sendBytes(&b, 0));
    EXPECT_TRUE(ch->sendByte(0x42));
    EXPECT_TRUE(ch->waitForTransmitComplete(3000));
    EXPECT_EQ(peer->read(1), std::vector<uint8_t>{0x42});
    EXPECT_TRUE(ch->stopLink());
    EXPECT_FALSE(ch->sendByte(0x43));
    // Even kInfinite returns false at once once the link is stopped.
    EXPECT_FALSE(ch->waitForTransmitComplete(kInfinite));  // link closed: false, at once
}

TEST_F(SerialLink, ReceiveAndWaitEdges) {
    ASSERT_TRUE(open());
    EXPECT_EQ(ch->readByte(), -1);
    EXPECT_FALSE(ch->waitForReceiveData(0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch->waitForReceiveData(120));
    // The bound is 20 ms under the requested 120 ms, to allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    const auto data = pattern(300, 3);
    ASSERT_TRUE(peer->write(data));
    EXPECT_EQ(readBytes(*ch, data.size()), data);
    EXPECT_EQ(ch->readByte(), -1);
    // Reading the ring empty resets the data event, so a wait of 0 reports nothing pending.
    EXPECT_FALSE(ch->waitForReceiveData(0));  // data event was reset by the empty ring
}

TEST_F(SerialLink, DiscardDropsUnreadBytesAcrossTheRingEnd) {
    auto io = std::make_unique<FaultyIo>();
    FaultyIo* counted = io.get();
    ch = std::make_unique<Channel>(std::move(io));
    ASSERT_TRUE(open());
    // Move the ring's indices close to its end.
    const size_t lead = ChannelBase::kRxRingSize - 100;
    std::thread writer([&] { peer->write(pattern(lead)); });
    EXPECT_EQ(readBytes(*ch, lead).size(), lead);
    writer.join();
    // 300 unread bytes, 100 before the end and 200 after it.
    ASSERT_TRUE(peer->write(pattern(300, 5)));
    // All of them in the ring, however slowly the receive thread runs.
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Polls for up to 60 s until every byte has been counted before a wait. A discard any earlier
    // could leave bytes that are still arriving to be read afterwards.
    while (counted->receivedBeforeWait.load() < lead + 300 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(counted->receivedBeforeWait.load(), lead + 300);
    ch->discardReceived();
    EXPECT_EQ(ch->readByte(), -1);
    EXPECT_FALSE(ch->waitForReceiveData(0));
    // A byte sent after the discard reads back normally, so the discard left the wrapped indices
    // consistent.
    ASSERT_TRUE(peer->write({0x99}));
    EXPECT_EQ(readBytes(*ch, 1), std::vector<uint8_t>{0x99});
}

TEST_F(SerialLink, LineTimeFigures) {
    ASSERT_TRUE(ch->configureAndOpen(peer->portName(), 9600, 'N', 8, 1));
    // 8N1 is 10 bits a byte: 9600 Bd gives 960 bytes a second, 48 in 50 ms, plus one gives 49. At
    // 38400 Bd it is 192 + 1 = 193. 7E2 is 1 + 7 + 1 + 2 = 11 bits, so one second gives 9600 / 11
    // + 1.
    EXPECT_EQ(ch->bytesForDuration(50), 49u);
    // A second configureAndOpen while already open is accepted and applies the new line settings.
    ASSERT_TRUE(ch->configureAndOpen(peer->portName(), 38400, 'N', 8, 1));
    EXPECT_EQ(ch->bytesForDuration(50), 193u);
    ASSERT_TRUE(ch->configureAndOpen(peer->portName(), 9600, 'E', 7, 2));
    EXPECT_EQ(ch->bytesForDuration(1000), 9600u / 11 + 1);
    EXPECT_TRUE(ch->stopLink());
    EXPECT_EQ(ch->bytesForDuration(50), 193u);  // closed: the socket figure
}

TEST_F(SerialLink, WakeEndsABlockedWaitWithTheException) {
    ASSERT_TRUE(open());
    int32_t code = 0;
    std::thread worker([&] {
        try {
            // wake makes the blocked wait throw a heap-allocated CThreadExeption with exit code 3;
            // the catcher owns it and deletes it.
            ch->waitForReceiveData(kInfinite);
        } catch (CThreadExeption* e) {
            code = e->exitCode();
            delete e;
        }
    });
    std::this_thread::sleep_for(100ms);
    ch->wake();
    worker.join();
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(ch->stopLink());
    // The link opens again after the stop.
    ASSERT_TRUE(open());
    ASSERT_TRUE(ch->sendByte(0x11));
    EXPECT_EQ(peer->read(1), std::vector<uint8_t>{0x11});
}

TEST_F(SerialLink, StopDuringAWaitEndsItAndStopsTheLoops) {
    auto io = std::make_unique<FaultyIo>();
    FaultyIo* hooked = io.get();
    ch = std::make_unique<Channel>(std::move(io));
    ASSERT_TRUE(open());
    std::atomic<int> outcome{0};
    // The stop wakes every wait, then interrupts the port's waits: held
    // there until the caller's wait has ended, it cannot finish (and clear
    // its wake-up) before a slow caller has even begun to wait.
    hooked->beforeFirstInterrupt = [&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (outcome.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    };
    // Outcomes: 1 means data, 2 means a false return, 3 means the stop exception, 4 means any
    // other exception. The hook spins on this value, for at most 60 s.
    std::thread worker([&] {
        try {
            outcome = ch->waitForReceiveData(kInfinite) ? 1 : 2;
        } catch (CThreadExeption* e) {
            outcome = e->exitCode() == 3 ? 3 : 4;
            delete e;
        }
    });
    // Called while the worker may not yet be waiting; the interrupt hook holds the stop until the
    // worker's wait has ended.
    EXPECT_TRUE(ch->stopLink());
    worker.join();
    EXPECT_EQ(outcome.load(), 3) << "a wait cut short by the stop ends with the stop exception";
    // After the stop the port is closed and both the receive and transmit loops have ended.
    EXPECT_FALSE(ch->isOpen());
    EXPECT_FALSE(ch->receiveLoopActive());
    EXPECT_FALSE(ch->transmitLoopActive());
}

TEST_F(SerialLink, HangUpOfTheOtherSideEndsTheLink) {
    if (!peer->canHangUp()) GTEST_SKIP() << "the line's other side is held outside this process";
    ASSERT_TRUE(open());
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        peer->hangUp();
    });
    auto t0 = std::chrono::steady_clock::now();
    // A hang-up ends the wait with false, not with the stop exception, and closes the link.
    // stopLink still succeeds afterwards.
    EXPECT_FALSE(ch->waitForReceiveData(kInfinite));
    // Within a slice or two; the margin is for sanitizers on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    closer.join();
    EXPECT_FALSE(ch->isOpen());
    EXPECT_TRUE(ch->stopLink());
}

TEST_F(SerialLink, TrafficLogOfAnOpenAndOneExchange) {
    FILE* f = std::tmpfile();
    // Attached before the open, so the opening line is logged. Its trailing "\n" is there because
    // the next logged line starts with one.
    ch->attachLog(f);
    ASSERT_TRUE(open());
    ASSERT_TRUE(ch->sendBytes(reinterpret_cast<const uint8_t*>("\x01\x02"), 2));
    ASSERT_TRUE(ch->waitForTransmitComplete(3000));
    EXPECT_EQ(peer->read(2).size(), 2u);
    ASSERT_TRUE(peer->write({0xAB}));
    EXPECT_EQ(readBytes(*ch, 1), std::vector<uint8_t>{0xAB});
    const std::string s = streamText(f);
    EXPECT_NE(s.find(" ms ---- " + peer->portName() + " 8N1 9600 Bd\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" ms  ==> 01 02"), std::string::npos) << s;
    EXPECT_NE(s.find(" ms <==  AB"), std::string::npos) << s;
}

#ifndef _WIN32
// A tty takes KBs into its buffer at once; the channel must count bytes as
// transmitted only once they have left it (the wake-up stream and echo
// suppression rely on that). Opt-in, since it writes to a real port:
// KORVEL_TEST_TTY=/dev/ttyS0.
TEST(RealTty, TransmitCompleteMeansTheOutputQueueIsEmpty) {
    const char* path = std::getenv("KORVEL_TEST_TTY");
    if (!path) GTEST_SKIP() << "set KORVEL_TEST_TTY to a serial device to run";
    // Opened before the channel takes the port exclusively.
    const int watch = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (watch < 0) GTEST_SKIP() << "cannot open " << path;
    Channel ch;
    if (!ch.configureAndOpen(path, 9600, 'N', 8, 1) || !ch.startLink()) {
        ::close(watch);
        GTEST_SKIP() << "cannot use " << path;
    }
    const auto data = pattern(3000);
    ASSERT_TRUE(ch.sendBytes(data.data(), static_cast<int32_t>(data.size())));
    int queuedAfterSend = 0;
    // The queue length right after sendBytes is only printed, for information; the assertion is
    // the one after the wait.
    ioctl(watch, TIOCOUTQ, &queuedAfterSend);
    ASSERT_TRUE(ch.waitForTransmitComplete(30000));
    int queued = -1;
    ASSERT_EQ(ioctl(watch, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0) << "reported complete with bytes still in the driver";
    EXPECT_EQ(ch.transmittedTotal(), 3000);
    std::printf("output queue right after sendBytes: %d bytes\n", queuedAfterSend);
    ::close(watch);
}
#endif

TEST(SerialOpen, MissingDeviceFailsQuietly) {
    RecordingHost host;
    installHost(&host);
    {
        Channel ch;
        FILE* f = std::tmpfile();
        ch.attachLog(f);
#ifdef _WIN32
        const std::string name = "COM219";
#else
        const std::string name = "/dev/korvel-no-such-tty";
#endif
        // A missing device fails the open and leaves startLink failing, writes an OPEN FAILED line
        // to the log, and shows no message box.
        EXPECT_FALSE(ch.configureAndOpen(name, 9600, 'N', 8, 1));
        EXPECT_FALSE(ch.isOpen());
        EXPECT_FALSE(ch.startLink());
        EXPECT_NE(streamText(f).find("---- OPEN FAILED " + name + " 8N1 9600 Bd"), std::string::npos);
    }
    installHost(nullptr);
    // Checked after the channel is gone, so any box shown while it closed would also be counted.
    EXPECT_TRUE(taken(host).empty());
}

TEST(SerialOpen, FailedLineSetupLeavesNoOpenHandle) {
    testpeer::LinePeer& peer = sharedPeer();
    if (!peer.ok()) GTEST_SKIP() << "no serial line to test with";
    auto io = std::make_unique<FaultyIo>(true, true);
    // raw stays usable while ch owns the port layer, since both live to the end of the test.
    FaultyIo* raw = io.get();
    Channel ch(std::move(io));
    EXPECT_FALSE(ch.configureAndOpen(peer.portName(), 9600, 'N', 8, 1));
    EXPECT_FALSE(ch.isOpen());
    // The port layer's own state shows that the channel closed the port that openSerial opened
    // before the failed configure.
    EXPECT_FALSE(raw->serialOpen());
}

TEST(ChannelThreads, StopOnNeverStartedThreadsChangesNothing) {
    // An invalid port layer makes startLink fail; stopLink and markTransmitIdle still report
    // success on threads that never ran.
    Channel ch(std::make_unique<FaultyIo>(false));
    EXPECT_FALSE(ch.threadsStarted());
    EXPECT_TRUE(ch.stopLink());
    EXPECT_FALSE(ch.startLink());
    EXPECT_FALSE(ch.isOpen());
    EXPECT_TRUE(ch.markTransmitIdle());
    EXPECT_TRUE(ch.waitForTransmitComplete(0) == false);  // not open
}

#ifndef _WIN32
// Counts every entry, "." and ".." included; callers compare counts before and after, so that
// constant cancels.
size_t entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// The port is held exclusively while open and released when closed, even
// when its other side stays open (a pseudo-terminal behind a line emulator);
// a tty left exclusive could be opened again by root only.
TEST(SerialOpen, ExclusiveWhileOpenReleasedOnClose) {
    testpeer::LinePeer peer;
    if (!peer.ok()) GTEST_SKIP() << "no serial line to test with";
    // Gives 1 if the open is refused with EBUSY, otherwise the TIOCGEXCL flag (1 or 0), and -1 for
    // any other failure to open.
    auto exclusive = [&] {
        const int fd = ::open(peer.portName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY ? 1 : -1;  // refused: exclusive (root is let in)
        int on = -1;
        {
            ioctl(fd, TIOCGEXCL, &on);
            ::close(fd);
        }
        return on;
    };
    RecordingHost host;
    installHost(&host);
    {
        Channel ch;
        // Two rounds show that the close releases the port and that a reopen takes it exclusively
        // again.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(ch.configureAndOpen(peer.portName(), 9600, 'N', 8, 1) && ch.startLink());
            EXPECT_EQ(exclusive(), 1) << "round " << round;
            EXPECT_TRUE(ch.stopLink());
            EXPECT_EQ(exclusive(), 0) << "round " << round;
        }
    }
    installHost(nullptr);
}

// Every fault path closes what it opened and the threads end with the channel.
TEST(ChannelFaults, LeaveNoDescriptorOrThreadBehind) {
    testpeer::TcpServer server;
    RecordingHost host;
    installHost(&host);
    // Descriptor and thread counts before the channel exists; after it is destroyed, both must be
    // back to these values.
    const size_t fds = entries("/proc/self/fd");
    const size_t threads = entries("/proc/self/task");
    {
        Channel ch;
        // A zero close delay keeps each socket close from lingering between rounds.
        ch.setSocketCloseDelay(0);
        for (int i = 0; i < 3; ++i) {
            testpeer::LinePeer peer;
            // Each round covers a serial hang-up, a missing device, a port out of range and a
            // server-side close, with every reopen made on the same channel.
            ASSERT_TRUE(ch.configureAndOpen(peer.portName(), 9600, 'N', 8, 1) && ch.startLink());
            peer.hangUp();
            EXPECT_FALSE(ch.waitForReceiveData(2000));
            EXPECT_FALSE(ch.configureAndOpen("/dev/korvel-no-such-tty", 9600, 'N', 8, 1));
            EXPECT_FALSE(ch.configureAndOpen("127.0.0.1:65536", 9600, 'N', 8, 1));
            ASSERT_TRUE(ch.configureAndOpen(server.address(), 9600, 'N', 8, 1) && ch.startLink());
            ASSERT_TRUE(server.accept());
            server.closeClient();
            EXPECT_FALSE(ch.waitForReceiveData(2000));
        }
        EXPECT_TRUE(ch.stopLink());
    }
    installHost(nullptr);
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}
#endif

// ------------------------------------------------------------------ TCP link

struct SocketLink : ::testing::Test {
    void SetUp() override {
        installHost(&host);
        ch = std::make_unique<Channel>();
        // A zero close delay, so stopLink and teardown do not wait on each socket close.
        ch->setSocketCloseDelay(0);
    }
    void TearDown() override {
        ch.reset();
        installHost(nullptr);
    }
    RecordingHost host;
    testpeer::TcpServer server;
    std::unique_ptr<Channel> ch;
};

TEST_F(SocketLink, ExchangesBytesBothWays) {
    FILE* f = std::tmpfile();
    ch->attachLog(f);
    const std::string name = "label@" + server.address();
    ASSERT_TRUE(ch->configureAndOpen(name, 9600, 'N', 8, 1));
    ASSERT_TRUE(ch->startLink());
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(ch->socketState(), SocketState::Connected);
    // The socket figure is the same 193 that a closed serial link gives, whatever baud was passed
    // to the open.
    EXPECT_EQ(ch->bytesForDuration(50), 193u);
    const auto out = pattern(40000, 11);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = server.recv(out.size()); });
    EXPECT_TRUE(ch->sendBytes(out.data(), static_cast<int32_t>(out.size())));
    EXPECT_TRUE(ch->waitForTransmitComplete(5000));
    reader.join();
    EXPECT_EQ(got, out);
    const auto in = pattern(5000, 12);
    ASSERT_TRUE(server.send(in));
    EXPECT_EQ(readBytes(*ch, in.size()), in);
    // The log line keeps the label and appends the resolved port.
    EXPECT_NE(streamText(f).find("---- SOCKET " + name + ":" + std::to_string(server.port())), std::string::npos);
    EXPECT_TRUE(ch->stopLink());
    EXPECT_EQ(ch->socketState(), SocketState::None);
    EXPECT_TRUE(taken(host).empty());
}

TEST_F(SocketLink, PeerCloseDuringAWaitEndsTheLink) {
    ASSERT_TRUE(ch->configureAndOpen(server.address(), 9600, 'N', 8, 1));
    ASSERT_TRUE(ch->startLink());
    ASSERT_TRUE(server.accept());
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        server.closeClient();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch->waitForReceiveData(kInfinite));
    // Within a slice or two; the margin is for sanitizers on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    closer.join();
    EXPECT_FALSE(ch->isOpen());
    // After the peer's close the link is down, so sends fail, yet stopLink still succeeds and
    // resets the state to None.
    EXPECT_FALSE(ch->sendByte(1));
    EXPECT_TRUE(ch->stopLink());
    EXPECT_EQ(ch->socketState(), SocketState::None);
}

TEST_F(SocketLink, BadAddressesFailWithoutAConnection) {
    FILE* f = std::tmpfile();
    ch->attachLog(f);
    // Ports rejected by the address parser fail before any socket call: no connection reaches the
    // server (its 100 ms accept fails) and no box is shown, but the log gets an OPEN FAILED line.
    for (const char* suffix : {":0", ":65536", ":123456"}) {
        const std::string name = "127.0.0.1" + std::string(suffix);
        EXPECT_FALSE(ch->configureAndOpen(name, 9600, 'N', 8, 1)) << name;
        EXPECT_NE(streamText(f).find("---- SOCKET OPEN FAILED " + name), std::string::npos) << name;
    }
    EXPECT_FALSE(server.accept(100));
    EXPECT_TRUE(taken(host).empty());  // no socket call failed: no message
    EXPECT_EQ(ch->socketState(), SocketState::None);
}

TEST_F(SocketLink, UnknownHostAndRefusedConnectionShowTheOsError) {
    EXPECT_FALSE(ch->configureAndOpen("no-such-host.invalid:5000", 9600, 'N', 8, 1));
    std::string refused;
    {
        // Destroying the server frees its port, so the connect below finds nobody listening.
        testpeer::TcpServer gone;  // a port that nobody listens on any more
        refused = "127.0.0.1:" + std::to_string(gone.port());
    }
    EXPECT_FALSE(ch->configureAndOpen(refused, 9600, 'N', 8, 1));
    const auto msgs = taken(host);
    ASSERT_EQ(msgs.size(), 2u);
#ifdef _WIN32
    // Each of the two failures shows one box, titled "Error", with the OS error number and its
    // text.
    for (const auto& m : msgs) EXPECT_EQ(m.rfind("Error|ATTENTION:  Windows Error #", 0), 0u) << m;
#else
    // Worded for the system it runs on, not as a Windows error.
    EXPECT_EQ(msgs[0].rfind("Error|ATTENTION:  System error #", 0), 0u) << msgs[0];
    EXPECT_EQ(msgs[1], "Error|ATTENTION:  System error #111\n\nConnection refused");
#endif
    EXPECT_FALSE(ch->isOpen());
}

// Two channels in one process report to their own hosts; a channel made
// without one reports to the process's host as installed when it reports,
// which may be after the channel was made.
TEST(ChannelHosts, EachChannelReportsToItsOwnHost) {
    std::string refused;
    {
        testpeer::TcpServer gone;  // a port that nobody listens on any more
        refused = "127.0.0.1:" + std::to_string(gone.port());
    }
    // a and b are bound to their own hosts when made; byDefault has none and reports to
    // processWide, which is installed only after all three were made.
    RecordingHost processWide, first, second;
    {
        Channel byDefault;
        Channel a(first);
        Channel b(second);
        installHost(&processWide);
        EXPECT_FALSE(a.configureAndOpen(refused, 9600, 'N', 8, 1));
        EXPECT_FALSE(b.configureAndOpen(refused, 9600, 'N', 8, 1));
        EXPECT_FALSE(b.configureAndOpen(refused, 9600, 'N', 8, 1));
        EXPECT_FALSE(byDefault.configureAndOpen(refused, 9600, 'N', 8, 1));
    }
    installHost(nullptr);
    EXPECT_EQ(first.boxes().size(), 1u);
    // b failed twice, so second holds two boxes; first and processWide hold one each.
    EXPECT_EQ(second.boxes().size(), 2u);
    EXPECT_EQ(processWide.boxes().size(), 1u);
    for (RecordingHost* h : {&first, &second, &processWide})
        for (const RecordingHost::Box& b : h->boxes()) EXPECT_EQ(b.title, "Error");
}

}  // namespace
