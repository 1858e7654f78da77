// An in-memory ByteLink for tests: incoming bytes are scripted or produced
// by a responder that sees every frame the code under test sends; every
// call on the data path is logged so tests can check the order of sends,
// waits and purges.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/byte_link.h"
#include "protocol/frame_codec.h"

namespace korvel::test {

struct SentFrame {
    uint8_t command = 0;
    std::vector<uint8_t> data;  // without the check bytes (echo padding included)
};

class MemoryLink : public ByteLink {
public:
    // One call on the data path: "send" (bytes), "byte" (bytes), "waitTx", "discard".
    struct Op {
        std::string what;
        std::vector<uint8_t> bytes;
    };
    using FrameResponder = std::function<void(MemoryLink& link, const SentFrame& frame)>;
    using SendHook = std::function<void(MemoryLink& link, const uint8_t* data, size_t length)>;

    explicit MemoryLink(uint32_t baudRate = 9600) : baud_(baudRate) {}

    // Scripting (any thread).
    void feed(const std::vector<uint8_t>& bytes);
    void feed(const uint8_t* data, size_t length);
    // Feeds a complete, correctly checked frame.
    void feedFrame(uint8_t command, const std::vector<uint8_t>& data);
    // The line hands every sent byte back to the receiver.
    void setEcho(bool on);
    // Called for every frame decoded from the sent bytes (after any echo).
    void setFrameResponder(FrameResponder responder);
    // Called with every chunk sent (sendBytes or sendByte).
    void setSendHook(SendHook hook);
    // Makes waitForReceiveData throw the stop exception, as a closing channel does.
    void failWaitsWithStop(bool on);
    // The next n calls of startLink fail, as a link whose I/O loops do not start.
    void failStarts(int n);

    // Inspection.
    std::vector<uint8_t> sent() const;
    std::vector<Op> ops() const;
    std::vector<SentFrame> sentFrames() const;
    size_t pendingReceive() const;
    void clearSent();

    // ByteLink.
    bool configureAndOpen(const std::string& portName, uint32_t baudRate, char parity, uint8_t dataBits,
                          uint8_t stopBits) override;
    bool startLink() override;
    bool stopLink() override;
    bool isOpen() const override;
    std::string portName() const override;
    uint32_t baudRate() const override { return baud_; }
    bool sendBytes(const uint8_t* data, int32_t length) override;
    bool sendByte(uint8_t byte) override;
    int16_t readByte() override;
    bool waitForReceiveData(uint32_t timeoutMs) override;
    bool waitForTransmitComplete(uint32_t timeoutMs) override;
    void discardReceived() override;
    int32_t transmittedTotal() const override;
    void resetTransmitTotal() override;
    bool markTransmitIdle() override { return true; }
    uint32_t bytesForDuration(uint32_t ms) const override { return baud_ * ms / 10000 + 1; }
    void setMaxChunk(uint32_t bytes) override { maxChunk_ = bytes; }
    uint32_t maxChunk() const { return maxChunk_; }

private:
    void transmit(const uint8_t* data, size_t length, const char* what);

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<uint8_t> receive_;
    std::vector<uint8_t> sent_;
    std::vector<Op> ops_;
    std::vector<SentFrame> frames_;
    FrameDecoder decoder_;
    FrameResponder responder_;
    SendHook sendHook_;
    bool echo_ = false;
    bool stopWaits_ = false;
    int failedStarts_ = 0;
    bool open_ = false;
    std::string portName_;
    uint32_t baud_;
    uint32_t maxChunk_ = 0;
    int32_t transmitted_ = 0;
};

}  // namespace korvel::test
