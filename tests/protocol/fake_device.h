// A scripted device behind an in-memory link, for running whole updates in
// process: it answers the wake-up stream, identify and state requests, asks
// for the blocks of its plan and records every block frame it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "memory_link.h"
#include "protocol/commands.h"

namespace korvel::test {

struct BlockRequest {
    uint8_t kind = 0;  // 0: not stated
    uint8_t block = 0;
    bool endsComponent = false;  // the device restarts and waits for the next transfer start
};

struct DeviceModel {
    uint16_t type = kDeviceTypeNewClock;
    uint16_t stationVersion = 0x0105;
    bool biosInState = true;  // the state reply carries the two BIOS descriptors
    std::vector<BlockRequest> plan;
};

class FakeDevice {
public:
    explicit FakeDevice(DeviceModel model) : model_(std::move(model)) {}

    // After a relay request the line reaches this device instead.
    void setRelayTarget(DeviceModel target) { relayTarget_ = std::move(target); hasRelayTarget_ = true; }
    void attach(MemoryLink& link) {
        link.setSendHook([this](MemoryLink& l, const uint8_t* data, size_t n) { onBytes(l, data, n); });
        link.setFrameResponder([this](MemoryLink& l, const SentFrame& f) { onFrame(l, f); });
    }

    std::atomic<bool> answerWake{true};
    // Stop answering after this many block frames (-1: never).
    std::atomic<int> stallAfterBlocks{-1};

    std::vector<SentFrame> blocks() {
        std::lock_guard<std::mutex> g(lock_);
        return blocks_;
    }
    int frames(uint8_t command) {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (uint8_t c : seen_) n += c == command;
        return n;
    }

private:
    void onBytes(MemoryLink& link, const uint8_t* data, size_t n) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!awake_ && answerWake.load())
                for (size_t i = 0; i < n && !wake; ++i) wake = data[i] == kWakeUpByte;
            if (wake) awake_ = true;
        }
        if (wake) link.feed(std::vector<uint8_t>(10, 0xA5));
    }

    void sendRequest(MemoryLink& link) {
        // Called with lock_ held; feeding does not call back.
        if (next_ >= model_.plan.size()) {
            link.feedFrame(CMD_TRANSFER, {});
            return;
        }
        const BlockRequest& r = model_.plan[next_];
        if (r.kind != 0) {
            link.feedFrame(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + r.kind), r.block});
        } else {
            link.feedFrame(CMD_BLOCK_REQUEST, {r.block});
        }
    }

    void onFrame(MemoryLink& link, const SentFrame& f) {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(f.command);
        switch (f.command) {
            case CMD_IDENTIFY: {
                const uint16_t t = model_.type, v = model_.stationVersion;
                link.feedFrame(CMD_IDENTIFY, {uint8_t(v >> 8), uint8_t(v), 1, 2, 3, uint8_t(t >> 8), uint8_t(t), 0, 0});
                break;
            }
            case CMD_STATE: {
                std::vector<uint8_t> reply(model_.biosInState ? 320 : 256, 0);
                reply[0] = 0x02, reply[1] = 0x10, reply[8] = 0x10;    // WEX program v2.10
                reply[32] = 0x03, reply[33] = 0x01, reply[40] = 0x10; // TQD program v3.01
                if (model_.biosInState) {
                    reply[256] = 0x02, reply[257] = 0x01, reply[264] = 0x01;  // WEX BIOS v2.01
                    reply[288] = 0x02, reply[289] = 0x02, reply[296] = 0x01;  // TQD BIOS v2.02
                }
                link.feedFrame(CMD_STATE, reply);
                break;
            }
            case CMD_TRANSFER:
                inTransfer_ = true;
                sendRequest(link);
                break;
            case CMD_RELAY:
                link.feedFrame(CMD_RELAY, {});
                if (hasRelayTarget_) {
                    model_ = relayTarget_;
                    next_ = 0;
                    awake_ = false;
                }
                break;
            case CMD_BLOCK: {
                blocks_.push_back(f);
                if (stallAfterBlocks.load() >= 0 && static_cast<int>(blocks_.size()) >= stallAfterBlocks.load()) break;
                const bool restart = next_ < model_.plan.size() && model_.plan[next_].endsComponent;
                ++next_;
                if (!restart) sendRequest(link);
                break;
            }
            default:
                break;
        }
    }

    std::mutex lock_;
    DeviceModel model_;
    DeviceModel relayTarget_;
    bool hasRelayTarget_ = false;
    bool awake_ = false;
    bool inTransfer_ = false;
    size_t next_ = 0;
    std::vector<SentFrame> blocks_;
    std::vector<uint8_t> seen_;
};

}  // namespace korvel::test
