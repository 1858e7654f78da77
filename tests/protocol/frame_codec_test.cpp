/*
 * Tests the frame codec both ways. FrameBuilder writes a head pair, the command, the data, a
 * two-byte check value low byte first and an end pair, and follows every escape byte inside the
 * frame with 0xB0. FrameDecoder is fed one byte at a time and reports Frame, Ack, Reject or
 * BadFrame events, giving a fault for each bad frame. Each builder case compares the wire against
 * an expected form written out independently, then decodes it back, so the two sides check each
 * other. The shared wire constants are pinned as literal values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "protocol/frame_codec.h"

using namespace korvel;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one frame into a buffer of kTransmitBufferSize and trims it to the written size. An
// overflow becomes a test failure, not a return value.
Bytes build(uint8_t command, const Bytes& data) {
    Bytes out(kTransmitBufferSize);
    FrameBuilder b(out.data(), out.size());
    b.begin(command);
    b.putBytes(data.data(), data.size());
    b.finish();
    EXPECT_FALSE(b.overflowed());
    out.resize(b.size());
    return out;
}

// Holds every event other than None in order, plus the command and data of the last good frame and
// the fault of the last bad one.
struct Decoded {
    std::vector<FrameDecoder::Event> events;
    uint8_t command = 0;
    Bytes data;
    FrameDecoder::Fault fault = FrameDecoder::Fault::None;
};

// Feeds the wire one byte at a time, as a receiver would. The command and data are copied at the
// moment Frame is returned, before any further byte is pushed.
Decoded decode(const Bytes& wire) {
    FrameDecoder d;
    Decoded r;
    for (uint8_t b : wire) {
        const auto e = d.push(b);
        if (e == FrameDecoder::Event::None) continue;
        r.events.push_back(e);
        if (e == FrameDecoder::Event::Frame) {
            r.command = d.command();
            r.data.assign(d.data(), d.data() + d.dataSize());
        }
        if (e == FrameDecoder::Event::BadFrame) r.fault = d.fault();
    }
    return r;
}

}  // namespace

TEST(CheckRegister, KermitCheckValue) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x2189);
    // Sent low byte first; folding both check bytes empties the register.
    CheckRegister r;
    // The register keeps the running value split into low and high bytes. After the nine digits
    // they hold 0x89 and 0x21, the two halves of 0x2189.
    for (int i = 0; i < 9; ++i) r.fold(static_cast<uint8_t>(digits[i]));
    EXPECT_EQ(r.low, 0x89);
    EXPECT_EQ(r.high, 0x21);
    r.fold(0x89);
    r.fold(0x21);
    EXPECT_TRUE(r.isZero());
}

// The values the updater and the simulated device share, pinned as the
// device expects them on the wire: a misreading written once into the
// shared names cannot pass both sides unnoticed.
TEST(WireConstants, ValuesOnTheWire) {
    EXPECT_EQ(CMD_IDENTIFY, 0x3F);
    EXPECT_EQ(CMD_STATE, 0x9E);
    EXPECT_EQ(CMD_TRANSFER, 0xAD);
    EXPECT_EQ(CMD_BLOCK_REQUEST, 0xAE);
    EXPECT_EQ(CMD_BLOCK, 0xAF);
    EXPECT_EQ(CMD_RELAY, 0xAB);
    EXPECT_EQ(std::string(kTransferPassword, kTransferPasswordLength), "pLwFJcYqUoZmF");
    EXPECT_EQ(kIdentifyConstant[0], 0x28);
    EXPECT_EQ(kIdentifyConstant[1], 0x03);
    EXPECT_EQ(kIdentifyConstant[2], 0x07);
    EXPECT_EQ(kIdentifyRequestSize, 39u);
    EXPECT_EQ(kIdentifyReplySize, 9u);
    EXPECT_EQ(kIdentifyHeaderOffset, 0x100u);
    EXPECT_EQ(kIdentifyHeaderSize, 32u);
    EXPECT_EQ(kStateClockHeaderOffset, 0x000u);
    EXPECT_EQ(kStateClockHeaderSize, 256u);
    EXPECT_EQ(kStateBiosHeaderOffset, 0x380u);
    EXPECT_EQ(kStatePieceSize, 64u);
    EXPECT_EQ(kStateStationHeaderOffset, 0x3C0u);
    EXPECT_EQ(kStateStationZeros, 192u);
    EXPECT_EQ(kStateStationRequestSize, 320u);
    EXPECT_EQ(kStateReplyBaseSize, 256u);
    EXPECT_EQ(kStateReplyBiosSize, 64u);
    EXPECT_EQ(kStationProgramSizeCode, 0x07F0);
    EXPECT_EQ(kPcVersionWithBios, 0x0200);
    EXPECT_EQ(kKindByteBase, 0xF0);
    EXPECT_EQ(kNoFurtherBlock, 0xFF);
    EXPECT_EQ(kDeviceTypeClubStation, 0x2098);
    EXPECT_EQ(kDeviceTypeWithBios, 0x2000);
    EXPECT_EQ(kDeviceTypeNewClock, 0x206B);
    EXPECT_EQ(kWakeUpByte, 0x55);
    EXPECT_EQ(kWakeUpAnswerBytes, 10);
    EXPECT_EQ(kFrameEscape, 0xDE);
    EXPECT_EQ(kFrameHead, 0x02);
    EXPECT_EQ(kFrameEnd, 0x03);
    EXPECT_EQ(kFrameAck, 0x06);
    EXPECT_EQ(kFrameReject, 0x15);
    EXPECT_EQ(kFrameStuffedEscape, 0xB0);
}

// Each case puts an escape byte in a different place: the command, the data or the check value.
// The plain case has no data at all and no escape anywhere.
TEST(FrameBuilder, LayoutAndStuffing) {
    struct Case {
        const char* name;
        uint8_t command;
        Bytes data;
    };
    // A command whose check value holds 0xDE: search one so the test does
    // not depend on a hand-computed table.
    Bytes checkWithEscape;
    // Tries two-byte data values upward from 0x0000 and keeps the first whose check over command
    // 0x10 plus that data has 0xDE in either byte. The loop condition stops it as soon as one is
    // found.
    for (int v = 0; v < 0x10000 && checkWithEscape.empty(); ++v) {
        const Bytes d{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        Bytes all{0x10};
        all.insert(all.end(), d.begin(), d.end());
        const uint16_t c = crc16(all.data(), all.size());
        if ((c & 0xFF) == 0xDE || (c >> 8) == 0xDE) checkWithEscape = d;
    }
    // Without a hit, the last case would test no escape in the check, so the test stops here
    // instead.
    ASSERT_FALSE(checkWithEscape.empty());
    const Case cases[] = {
        {"plain", CMD_RELAY, {}},
        {"escape in command", 0xDE, {0x01}},
        {"escape in data", CMD_BLOCK, {0xDE, 0x00, 0xDE, 0xDE}},
        {"escape in check", 0x10, checkWithEscape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = build(c.command, c.data);
        // Expected wire form written out independently.
        Bytes unstuffed{c.command};
        unstuffed.insert(unstuffed.end(), c.data.begin(), c.data.end());
        const uint16_t check = crc16(unstuffed.data(), unstuffed.size());
        unstuffed.push_back(static_cast<uint8_t>(check));
        unstuffed.push_back(static_cast<uint8_t>(check >> 8));
        Bytes expected{0xDE, 0x02};
        for (uint8_t b : unstuffed) {
            expected.push_back(b);
            if (b == 0xDE) expected.push_back(0xB0);
        }
        expected.push_back(0xDE);
        expected.push_back(0x03);
        EXPECT_EQ(wire, expected);

        const Decoded d = decode(wire);
        // Exactly one Frame event shows that the end pair closes the frame and no stray event
        // follows it.
        ASSERT_EQ(d.events, std::vector<FrameDecoder::Event>{FrameDecoder::Event::Frame});
        EXPECT_EQ(d.command, c.command);
        EXPECT_EQ(d.data, c.data);
    }
}

// A 39-byte identify frame is padded: the buffer holds kEchoFrameSize bytes, the last of them a
// zero pad byte, followed by a single 0xDE. The end code 0x03 is not written by finishEcho.
TEST(FrameBuilder, EchoFormPadsShortFramesOnly) {
    Bytes buf(kTransmitBufferSize);
    FrameBuilder b(buf.data(), buf.size());
    b.begin(CMD_IDENTIFY);
    b.putBytes(nullptr, 39);
    b.finishEcho();
    ASSERT_EQ(b.size(), kEchoFrameSize + 1);
    EXPECT_EQ(buf[kEchoFrameSize], 0xDE);
    EXPECT_EQ(buf[kEchoFrameSize - 1], 0x00);

    // 320 zero bytes hold no escapes, so the size is head pair 2, command 1, data 320, check 2 and
    // the lone escape 1, which is 326. This frame is left unpadded.
    b.begin(CMD_STATE);
    b.putBytes(nullptr, 320);
    b.finishEcho();
    EXPECT_EQ(b.size(), 2u + 1 + 320 + 2 + 1);  // not padded, lone 0xDE at the end
    EXPECT_EQ(buf[b.size() - 1], 0xDE);
}

TEST(FrameBuilder, WorstCaseBlockFrameFitsAndSurvivesTheTrip) {
    // Every byte of the record is the escape byte: the stuffed frame is
    // almost twice the unstuffed size.
    const Bytes record(kBlockRecordSize, 0xDE);
    Bytes buf(kTransmitBufferSize);
    FrameBuilder b(buf.data(), buf.size());
    b.begin(CMD_BLOCK);
    b.putByte(0xDE);  // kind byte position, worst case too
    b.putByte(0xDE);
    b.putBytes(record.data(), record.size());
    b.finish();
    ASSERT_FALSE(b.overflowed());
    buf.resize(b.size());
    // This is a loose lower bound that holds whatever the check bytes are. The head and end pairs
    // are counted once, and the command, the two leading bytes and the record are counted doubled.
    EXPECT_GE(buf.size(), 2 + 2 * (3 + kBlockRecordSize) + 2u);

    const Decoded d = decode(buf);
    ASSERT_EQ(d.events, std::vector<FrameDecoder::Event>{FrameDecoder::Event::Frame});
    EXPECT_EQ(d.command, CMD_BLOCK);
    // The two leading bytes come back as data ahead of the record, so the record is compared from
    // offset 2.
    ASSERT_EQ(d.data.size(), 2 + kBlockRecordSize);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), d.data.begin() + 2));
}

// Ten data bytes plus head, command, check and end cannot fit in 8 bytes. The builder flags the
// overflow, and buildFrame returns 0 instead of a partial length.
TEST(FrameBuilder, OverflowIsFlaggedNotTruncatedSilently) {
    uint8_t small[8];
    FrameBuilder b(small, sizeof small);
    b.begin(0x10);
    b.putBytes(nullptr, 10);
    b.finish();
    EXPECT_TRUE(b.overflowed());
    EXPECT_EQ(buildFrame(small, sizeof small, 0x10, nullptr, 10), 0u);
}

// Each case wraps or damages one good frame carrying command 0x42 and data 1, 2, 3. The decoder
// must skip noise before a head and report each broken frame with its fault.
TEST(FrameDecoder, HuntsHeadsAndRejectsBrokenFrames) {
    using E = FrameDecoder::Event;
    using F = FrameDecoder::Fault;
    const Bytes good = build(0x42, {1, 2, 3});
    auto with = [&](Bytes prefix, Bytes suffix = {}) {
        prefix.insert(prefix.end(), good.begin(), good.end());
        prefix.insert(prefix.end(), suffix.begin(), suffix.end());
        return prefix;
    };
    // good[4] is the second data byte (head at 0 and 1, command at 2, data at 3 to 5), so flipping
    // one bit there breaks only the check.
    Bytes badCheck = good;
    badCheck[4] ^= 0x01;
    // Offset 4 puts the inserted pair between two data bytes. 0x44 after an escape is no defined
    // code, giving Fault::Escape; the acknowledge pair is a control code that may not appear
    // inside a frame, giving Fault::Control.
    Bytes unknownEscape = good;
    unknownEscape.insert(unknownEscape.begin() + 4, {0xDE, 0x44});
    Bytes ackInside = good;
    ackInside.insert(ackInside.begin() + 4, {0xDE, 0x06});
    // A head, command 0x42 and one data byte are left open when the good frame's head arrives. The
    // decoder reports the first frame as Restarted, then decodes the new one.
    Bytes restart{0xDE, 0x02, 0x42, 0x01};
    restart.insert(restart.end(), good.begin(), good.end());

    struct Case {
        const char* name;
        Bytes wire;
        std::vector<E> events;
        F fault;
    };
    const Case cases[] = {
        {"garbage before head", with({0x55, 0x00, 0x03, 0x02, 0xAA}), {E::Frame}, F::None},
        {"doubled escape before head", with({0xDE, 0xDE}), {E::Frame}, F::None},
        {"control pairs outside a frame", with({0xDE, 0x06, 0xDE, 0x15, 0xDE, 0x03}), {E::Ack, E::Reject, E::Frame},
         F::None},
        {"bad check", badCheck, {E::BadFrame}, F::Check},
        {"unknown escape", unknownEscape, {E::BadFrame}, F::Escape},
        {"acknowledge inside data", ackInside, {E::BadFrame}, F::Control},
        {"new head inside a frame", restart, {E::BadFrame, E::Frame}, F::Restarted},
        {"end right after head", {0xDE, 0x02, 0xDE, 0x03}, {E::BadFrame}, F::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.wire);
        EXPECT_EQ(d.events, c.events);
        EXPECT_EQ(d.fault, c.fault);
        // Only the clean and restarted cases end with a whole frame decoded, so only they check
        // command and data.
        if (c.fault == F::None || c.fault == F::Restarted) {
            EXPECT_EQ(d.command, 0x42);
            EXPECT_EQ(d.data, (Bytes{1, 2, 3}));
        }
    }
}

// After head and command 0x42, the opened frame gets kCapacity + 1 filler bytes of 0x11, and then
// a good frame follows. The overlong frame yields BadFrame, and the decoder picks up again at the
// next head.
TEST(FrameDecoder, OverlongFrameIsDroppedAndTheNextOneTaken) {
    const Bytes good = build(0x43, {9});
    Bytes wire(3 + FrameDecoder::kCapacity + 1 + good.size(), 0x11);
    wire[0] = 0xDE;
    wire[1] = 0x02;
    wire[2] = 0x42;
    std::copy(good.begin(), good.end(), wire.end() - static_cast<std::ptrdiff_t>(good.size()));
    const Decoded d = decode(wire);
    EXPECT_EQ(d.events, (std::vector<FrameDecoder::Event>{FrameDecoder::Event::BadFrame, FrameDecoder::Event::Frame}));
    EXPECT_EQ(d.command, 0x43);
}
