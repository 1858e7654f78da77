/*
 * Tests FrameLink, which sends and receives frames over a link for a JobContext, using MemoryLink,
 * an in-memory link that records each operation and can be fed bytes to receive. On the send side
 * it covers block frames and echo mode, where the frame goes out without its end code, then come a
 * transmit wait and a discard of received bytes, and the end code is sent alone. On the receive
 * side it covers awaitFrame's hunt for a head, byte and word reads, finishFrame's check, and
 * control codes as read outcomes. Stops come two ways: a stop flag on the job that ends waits, and
 * a closing link whose waits throw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "channel/thread_exception.h"
#include "memory_link.h"
#include "protocol/commands.h"
#include "protocol/frame_link.h"
#include "protocol/job_context.h"
#include "ui/status_mailbox.h"

using namespace korvel;
using korvel::test::MemoryLink;

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the buffer at kMaxStuffedFrame plus twice the data size, which leaves extra room for
// stuffing, then trims it to the length buildFrame returns.
Bytes frameBytes(uint8_t command, const Bytes& data) {
    Bytes out(kMaxStuffedFrame + 2 * data.size());
    out.resize(buildFrame(out.data(), out.size(), command, data.data(), data.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each test gets its own mailbox, job and link. The fixture's FrameLink is built with false as its
// last argument; the echo tests build their own with true.
struct FrameLinkTest : ::testing::Test {
    StatusMailbox mailbox;
    JobContext job{mailbox};
    MemoryLink link;
    FrameLink frames{link, job, false};
};

}  // namespace

// A record made entirely of escape bytes doubles when stuffed, yet sendBlockFrame still writes it
// in one send operation. Its first two arguments become the first two data bytes.
TEST_F(FrameLinkTest, BlockOfEscapeBytesIsSentWholeInOneCall) {
    const Bytes record(kBlockRecordSize, 0xDE);
    ASSERT_TRUE(frames.sendBlockFrame(0xF4, 0xDE, record.data()));
    const auto ops = link.ops();
    ASSERT_EQ(ops.size(), 1u);
    const auto sent = link.sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, CMD_BLOCK);
    Bytes expected{0xF4, 0xDE};
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(sent[0].data, expected);

    // And it reads back intact through the receive side.
    link.feed(ops[0].bytes);
    uint8_t command = 0;
    ASSERT_TRUE(frames.awaitFrame(500, command));
    EXPECT_EQ(command, CMD_BLOCK);
    Bytes data(expected.size());
    // getBytes reads the data bytes. finishFrame then reads the check and end pair and reports
    // whether the check matched.
    EXPECT_TRUE(frames.getBytes(data.size(), data.data()));
    EXPECT_EQ(data, expected);
    EXPECT_TRUE(frames.finishFrame());
}

// The short frame's first write is padded to kEchoFrameSize plus the lone escape. The 320-byte
// frame's first write is head 2, command 1, data 320, check 2 and escape 1.
TEST_F(FrameLinkTest, EchoModePadsPurgesAndSendsEndCodeLast) {
    struct Case {
        const char* name;
        size_t dataSize;
        size_t firstWrite;  // bytes before the lone end code
    };
    const Case cases[] = {
        {"short frame padded", 39, kEchoFrameSize + 1},
        {"long frame as it is", 320, 2 + 1 + 320 + 2 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLink echoLink;
        echoLink.setEcho(true);
        // The device answers once the frame is complete.
        echoLink.setFrameResponder([](MemoryLink& l, const test::SentFrame& f) {
            l.feedFrame(f.command, {0xA1, 0xA2});
        });
        FrameLink echoFrames(echoLink, job, true);
        echoFrames.beginFrame(CMD_STATE);
        echoFrames.putBytes(nullptr, c.dataSize);  // zeros keep any padding indistinguishable
        ASSERT_TRUE(echoFrames.sendFrame());

        const auto ops = echoLink.ops();
        // Four operations, in order: the frame up to its lone escape, the wait for transmission,
        // the discard of received bytes and the single 0x03.
        ASSERT_EQ(ops.size(), 4u);
        EXPECT_EQ(ops[0].what, "send");
        EXPECT_EQ(ops[0].bytes.size(), c.firstWrite);
        EXPECT_EQ(ops[0].bytes.back(), 0xDE);
        EXPECT_EQ(ops[1].what, "waitTx");
        EXPECT_EQ(ops[2].what, "discard");
        EXPECT_EQ(ops[3].what, "byte");
        EXPECT_EQ(ops[3].bytes, Bytes{0x03});

        // Only the echoed end code stands before the reply; awaitFrame skips it.
        uint8_t command = 0;
        ASSERT_TRUE(echoFrames.awaitFrame(500, command));
        EXPECT_EQ(command, CMD_STATE);
        uint16_t w = 0;
        EXPECT_TRUE(echoFrames.getWord(w));
        // getWord reads the high byte first, so 0xA1 then 0xA2 gives 0xA1A2.
        EXPECT_EQ(w, 0xA1A2);
        EXPECT_TRUE(echoFrames.finishFrame());
    }
}

// A line whose echo lags behind the transmitter (a large adapter FIFO, a TCP
// device server): what the PC sent comes back only while it waits for data,
// and always ahead of the device's answer, which follows the end code.
class LateEchoLink : public MemoryLink {
public:
    // Holds every sent byte back until the PC waits for data. A single sent 0x03 marks the end
    // code, and after it the device's identify answer is due.
    bool sendBytes(const uint8_t* data, int32_t length) override {
        inFlight_.insert(inFlight_.end(), data, data + length);
        if (length == 1 && data[0] == 0x03) answerDue_ = true;
        return MemoryLink::sendBytes(data, length);
    }
    bool sendByte(uint8_t byte) override { return sendBytes(&byte, 1); }
    // Releases the held echo first and the due answer after it, so the frame layer meets its own
    // request ahead of the reply.
    bool waitForReceiveData(uint32_t timeoutMs) override {
        if (!inFlight_.empty()) {
            feed(inFlight_);
            inFlight_.clear();
            if (answerDue_) feedFrame(CMD_IDENTIFY, {0x01, 0x05, 1, 2, 3, 0x20, 0x98, 0, 0});
            answerDue_ = false;
        }
        return MemoryLink::waitForReceiveData(timeoutMs);
    }

private:
    Bytes inFlight_;
    bool answerDue_ = false;
};

// The echoed request is also an identify frame, with device type 0. The test passes only if the
// echo is dropped and the frame read is the reply with type 0x2098.
TEST_F(FrameLinkTest, LateEchoIsDroppedByCountNotTakenForTheReply) {
    LateEchoLink echoLink;
    FrameLink echoFrames(echoLink, job, true);
    echoFrames.beginFrame(CMD_IDENTIFY);
    echoFrames.putWord(0x0200);
    // The word 0x0200 and 37 zeros make the 39 request bytes.
    echoFrames.putBytes(nullptr, 37);  // device type 0 in our own request
    ASSERT_TRUE(echoFrames.sendFrame());

    // The reply read is the device's (a club station), not our own request.
    uint8_t command = 0;
    ASSERT_TRUE(echoFrames.awaitFrame(500, command));
    EXPECT_EQ(command, CMD_IDENTIFY);
    // The reply bytes read as a word 0x0105, three skipped bytes, the type 0x2098 and a final
    // word.
    uint16_t version = 0, type = 0;
    EXPECT_TRUE(echoFrames.getWord(version));
    EXPECT_TRUE(echoFrames.getBytes(3, nullptr));
    EXPECT_TRUE(echoFrames.getWord(type));
    EXPECT_EQ(type, 0x2098);
    EXPECT_TRUE(echoFrames.getWord(version));
    EXPECT_TRUE(echoFrames.finishFrame());
}

// None of the noise prefixes is a head: a stuffed pair, control pairs and a lone escape followed
// by data must all be skipped. The reply data ends in 0xDE, so stuffing inside the frame is
// exercised too.
TEST_F(FrameLinkTest, AwaitFrameSkipsNoiseBeforeTheHead) {
    const Bytes reply = frameBytes(CMD_IDENTIFY, {0x03, 0x20, 0xDE});
    struct Case {
        const char* name;
        Bytes before;
    };
    const Case cases[] = {
        {"garbage", {0x55, 0x55, 0x00, 0x02, 0x03, 0xB0}},
        {"doubled escape", {0xDE, 0xDE}},
        {"control pairs", {0xDE, 0x06, 0xDE, 0x15, 0xDE, 0x03}},
        {"lone escape then data", {0xDE, 0x41, 0x42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.feed(concat({c.before, reply}));
        uint8_t command = 0;
        ASSERT_TRUE(frames.awaitFrame(500, command));
        EXPECT_EQ(command, CMD_IDENTIFY);
        uint16_t version = 0;
        uint8_t third = 0;
        EXPECT_TRUE(frames.getWord(version));
        EXPECT_TRUE(frames.getByte(third));
        EXPECT_EQ(version, 0x0320);
        EXPECT_EQ(third, 0xDE);
        EXPECT_TRUE(frames.finishFrame());
        // Nothing is left to receive, so finishFrame consumed the end pair and the next case
        // starts on an empty link.
        EXPECT_EQ(link.pendingReceive(), 0u);
    }
}

TEST_F(FrameLinkTest, FinishFrameOutcomes) {
    auto checked = [](uint8_t command, const Bytes& data) {
        // Wire bytes up to the end code, with the end pair replaced later.
        Bytes f = frameBytes(command, data);
        f.resize(f.size() - 2);
        return f;
    };
    const Bytes body = checked(0x42, {1, 2, 3});
    Bytes damaged = frameBytes(0x42, {1, 2, 3});
    // damaged[3] is the first data byte. Flipping a bit there keeps the frame well formed but
    // makes its check wrong.
    damaged[3] ^= 0x40;
    // Skipped data bytes include the two check bytes.
    const Bytes longest = frameBytes(0x42, Bytes(kMaxSkippedBytes - 2, 0x11));
    const Bytes tooLong = frameBytes(0x42, Bytes(kMaxSkippedBytes - 1, 0x11));

    struct Case {
        const char* name;
        Bytes wire;
        bool good;
    };
    const Case cases[] = {
        {"intact", concat({body, {0xDE, 0x03}}), true},
        {"damaged check", damaged, false},
        {"acknowledge instead of end", concat({body, {0xDE, 0x06}}), false},
        {"reject instead of end", concat({body, {0xDE, 0x15}}), false},
        {"unknown escape inside", concat({checked(0x42, {1}), {0xDE, 0x44, 0xDE, 0x03}}), false},
        {"2047 skipped bytes", longest, true},
        {"2048th data byte", tooLong, false},
        {"cut off after escape", concat({body, {0xDE}}), false},
        {"cut off", body, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLink l;
        FrameLink f(l, job, false);
        l.feed(c.wire);
        uint8_t command = 0;
        // awaitFrame succeeds in every case because head and command are intact, so the outcome
        // shows only in finishFrame.
        ASSERT_TRUE(f.awaitFrame(500, command));
        EXPECT_EQ(command, 0x42);
        EXPECT_EQ(f.finishFrame(), c.good);
    }
}

// readFrameByte returns a data byte or one of the kFrameByte codes. An unknown escape and a head
// inside a frame both give reject, silence gives timeout, and the pair 0xDE 0xB0 gives the data
// byte 0xDE.
TEST_F(FrameLinkTest, ReadsInsideAFrameFailOnControlOutcomes) {
    struct Case {
        const char* name;
        Bytes after;  // following the head and command
        uint16_t outcome;
    };
    const Case cases[] = {
        {"end code", {0xDE, 0x03}, kFrameByteEnd},
        {"acknowledge", {0xDE, 0x06}, kFrameByteAck},
        {"reject", {0xDE, 0x15}, kFrameByteReject},
        {"unknown escape", {0xDE, 0x77}, kFrameByteReject},
        {"head inside a frame", {0xDE, 0x02}, kFrameByteReject},
        {"silence", {}, kFrameByteTimeout},
        {"silence after escape", {0xDE}, kFrameByteTimeout},
        {"stuffed escape", {0xDE, 0xB0}, 0x00DE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLink l;
        FrameLink f(l, job, false);
        l.feed(concat({{0xDE, 0x02, 0x42}, c.after}));
        uint8_t command = 0;
        ASSERT_TRUE(f.awaitFrame(500, command));
        EXPECT_EQ(f.readFrameByte(), c.outcome);
    }
    // getWord yields 0 when its second byte fails.
    link.feed({0xDE, 0x02, 0x42, 0x12, 0xDE, 0x06});
    uint8_t command = 0;
    ASSERT_TRUE(frames.awaitFrame(500, command));
    uint16_t w = 0xFFFF;
    EXPECT_FALSE(frames.getWord(w));
    EXPECT_EQ(w, 0);
}

// awaitFrame needs a head followed by a command byte that is not a control pair. Each feed lacks
// one of these, so each call waits out its 60 ms.
TEST_F(FrameLinkTest, AwaitFrameTimesOutOnNoiseAndSilence) {
    uint8_t command = 0;
    EXPECT_FALSE(frames.awaitFrame(60, command));
    link.feed({0xDE, 0x03, 0x55, 0xDE});  // no head
    EXPECT_FALSE(frames.awaitFrame(60, command));
    link.feed({0xDE, 0x02});  // a head, but no command
    EXPECT_FALSE(frames.awaitFrame(60, command));
    link.feed({0xDE, 0x02, 0xDE, 0x03});  // a head followed by a control code
    EXPECT_FALSE(frames.awaitFrame(60, command));
}

// With stopRequested set before any wait, awaitFrame fails, readFrameByte reports timeout and
// readLineByte returns -1, despite their 20 s timeouts.
TEST_F(FrameLinkTest, StopRequestEndsWaitsAtOnce) {
    job.stopRequested = true;
    const auto start = std::chrono::steady_clock::now();
    uint8_t command = 0;
    EXPECT_FALSE(frames.awaitFrame(20000, command));
    EXPECT_EQ(frames.readFrameByte(), kFrameByteTimeout);
    EXPECT_EQ(frames.readLineByte(20000), -1);
    // Not a speed figure: a wait that ignored the stop would take 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FrameLinkTest, ClosingLinkThrowsThroughTheFrameLayer) {
    // Once this is set, the link's waits throw as a closing channel would. The CThreadExeption
    // pointer passes through FrameLink uncaught, carries exit code 3, and is deleted by the
    // catcher.
    link.failWaitsWithStop(true);
    uint8_t command = 0;
    try {
        frames.awaitFrame(500, command);
        FAIL() << "no stop exception";
    } catch (CThreadExeption* e) {
        EXPECT_EQ(e->exitCode(), 3);
        delete e;
    }
}
