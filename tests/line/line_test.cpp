#include <algorithm>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "paced_line.h"
#include "protocol/frame_codec.h"

using namespace korvel;
using namespace korvel::line;

namespace {

using Bytes = std::vector<uint8_t>;

// A line between two socket pairs: the test talks on pcSide and deviceSide.
struct LineRig {
    explicit LineRig(const LineOptions& options) {
        int a[2], b[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        pcSide = a[0];
        deviceSide = b[0];
        lineA = a[1];
        lineB = b[1];
        endA = End::fromFd(lineA, "A");
        endB = End::fromFd(lineB, "B");
        line = std::make_unique<Line>(endA, endB, options);
        runner = std::thread([this] { status = line->run(stop); });
    }
    ~LineRig() {
        finish();
        for (int fd : {pcSide, deviceSide, lineA, lineB})
            if (fd >= 0) close(fd);
    }
    // Stops the line; its counts may be read from then on.
    void finish() {
        stop = true;
        if (runner.joinable()) runner.join();
    }
    // Reads from fd until done(bytes) or the wait runs out.
    template <typename Done>
    static Bytes readUntil(int fd, Done done, int waitMs) {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!done(got) && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[4096];
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
            }
        }
        return got;
    }
    static void writeAll(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    int pcSide = -1, deviceSide = -1, lineA = -1, lineB = -1;
    End endA, endB;
    std::unique_ptr<Line> line;
    std::atomic<bool> stop{false};
    int status = -1;
    std::thread runner;
};

}  // namespace

TEST(Line, CarriesBytesAtTheLinePace) {
    LineOptions o;
    o.baud = 9600;
    LineRig rig(o);
    Bytes data(960);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto start = std::chrono::steady_clock::now();
    LineRig::writeAll(rig.pcSide, data);
    const Bytes got = LineRig::readUntil(rig.deviceSide, [&](const Bytes& g) { return g.size() >= data.size(); }, 20000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, data);
    // 960 bytes of 10 bits at 9600 Bd are one second on the line; only a
    // generous lower bound is checked, so a busy machine cannot fail it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));

    // And the other way, intact.
    LineRig::writeAll(rig.deviceSide, Bytes(data.begin(), data.begin() + 48));
    EXPECT_EQ(LineRig::readUntil(rig.pcSide, [](const Bytes& g) { return g.size() >= 48; }, 5000),
              Bytes(data.begin(), data.begin() + 48));
}

// A large read-ahead empties a writer's buffer long before the line has
// carried the bytes (a program that flushes its pty on exit then loses
// nothing); the bytes still arrive intact. The default leaves them with the
// writer until the line takes them.
TEST(Line, ReadAheadTakesTheWritersBytesAtOnce) {
    for (const uint32_t readAhead : {16u, 1000000u}) {
        SCOPED_TRACE(readAhead);
        LineOptions o;
        o.baud = 9600;
        o.readAhead = readAhead;
        LineRig rig(o);
        // 20 s of line time at 9600 Bd, from the device's side.
        Bytes data(19200);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
        LineRig::writeAll(rig.deviceSide, data);
        int pending = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(ioctl(rig.lineB, FIONREAD, &pending), 0);
            if (pending == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (readAhead > data.size()) {
            EXPECT_EQ(pending, 0);
            // The first bytes come through, at the line's pace and intact.
            Bytes got = LineRig::readUntil(rig.pcSide, [](const Bytes& g) { return g.size() >= 96; }, 5000);
            ASSERT_GE(got.size(), 96u);
            got.resize(96);
            EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 96));
        } else {
            EXPECT_GT(pending, 10000);  // at most 2 s of 20 have gone
        }
    }
}

TEST(Line, SurplusWakeUpFillerIsDroppedFrameBytesPass) {
    LineOptions o;
    o.baud = 115200;
    o.fillerLimit = 64;
    LineRig rig(o);
    // A frame full of 0x55 and 0xDE between two floods of filler.
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (i % 3 == 0) ? 0xDE : 0x55;
    Bytes frame(kMaxStuffedFrame);
    frame.resize(buildFrame(frame.data(), frame.size(), 0x3F, payload.data(), payload.size()));
    Bytes wire(20000 + frame.size() + 2000, 0x55);
    std::copy(frame.begin(), frame.end(), wire.begin() + 20000);
    LineRig::writeAll(rig.pcSide, wire);

    FrameDecoder decoder;
    bool good = false;
    size_t fillerBefore = 0;
    size_t seen = 0;
    const Bytes got = LineRig::readUntil(
        rig.deviceSide,
        [&](const Bytes& g) {
            for (size_t i = seen; i < g.size(); ++i) {
                if (!decoder.inFrame() && g[i] == 0x55 && !good) ++fillerBefore;
                if (decoder.push(g[i]) == FrameDecoder::Event::Frame) good = true;
            }
            seen = g.size();
            return good;
        },
        10000);
    ASSERT_TRUE(good);
    EXPECT_EQ(decoder.command(), 0x3F);
    EXPECT_EQ(Bytes(decoder.data(), decoder.data() + decoder.dataSize()), payload);
    // Without the limit all 20000 would stand before the frame.
    EXPECT_LT(fillerBefore, 1000u);
    rig.finish();
    EXPECT_GT(rig.line->statsAtoB().fillerDropped, 19000u);
}

TEST(Line, FaultsTouchBytesAsConfigured) {
    struct Case {
        const char* name;
        double drop;
        double flip;
    };
    const Case cases[] = {{"every byte lost", 1.0, 0.0}, {"every byte damaged", 0.0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineOptions o;
        o.baud = 115200;
        o.dropRate = c.drop;
        o.flipRate = c.flip;
        LineRig rig(o);
        const Bytes data(100, 0x11);
        LineRig::writeAll(rig.deviceSide, data);
        const Bytes got = LineRig::readUntil(rig.pcSide, [&](const Bytes& g) { return g.size() >= data.size(); }, 500);
        if (c.drop > 0) {
            EXPECT_TRUE(got.empty());
            rig.finish();
            EXPECT_EQ(rig.line->statsBtoA().dropped, 0u + data.size());
        } else {
            ASSERT_EQ(got.size(), data.size());
            for (uint8_t b : got) EXPECT_EQ(__builtin_popcount(b ^ 0x11), 1);
        }
    }
}

TEST(Line, EndsWhenBothEndsClose) {
    LineOptions o;
    LineRig rig(o);
    close(rig.pcSide);
    close(rig.deviceSide);
    rig.pcSide = rig.deviceSide = -1;
    rig.runner.join();  // would hang if the line did not notice
    EXPECT_EQ(rig.status, 0);
}
