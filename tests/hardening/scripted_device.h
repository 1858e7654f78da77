// Device scripts for the script link (fuzz/protocol/script_link.h): a
// healthy loft clock or club station answering turn by turn, and the same
// scripts cut off or slowed at a chosen step.
#pragma once

#include <cstdint>
#include <vector>

#include "script_link.h"

namespace korvel::test {

using fuzz::Turn;

class DeviceScript {
public:
    DeviceScript& turn(std::vector<uint8_t> bytes, uint32_t delayMs = 0) {
        Turn t;
        t.delayMs = delayMs;
        t.bytes = std::move(bytes);
        turns_.push_back(std::move(t));
        return *this;
    }
    // The line goes away delayMs after the PC last looked.
    DeviceScript& drop(uint32_t delayMs = 0) {
        Turn t;
        t.delayMs = delayMs;
        t.drop = true;
        turns_.push_back(std::move(t));
        return *this;
    }
    DeviceScript& wake() { return turn(std::vector<uint8_t>(kWakeUpAnswerBytes, 0xA5)); }
    // The read after the wake-up takes the first reply, then one identify
    // exchange and its confirmation.
    DeviceScript& identify(uint16_t type, uint32_t delayMs = 0) {
        for (int i = 0; i < 3; ++i) turn(fuzz::identifyReply(type), delayMs);
        return *this;
    }
    DeviceScript& reidentify(uint16_t type, uint32_t delayMs = 0) {
        for (int i = 0; i < 2; ++i) turn(fuzz::identifyReply(type), delayMs);
        return state(delayMs);
    }
    DeviceScript& state(uint32_t delayMs = 0) { return turn(fuzz::stateReply(true), delayMs); }
    DeviceScript& request(uint8_t kind, uint8_t block, uint32_t delayMs = 0) {
        return turn(fuzz::frameBytes(CMD_BLOCK_REQUEST, {static_cast<uint8_t>(kKindByteBase + kind), block}), delayMs);
    }
    DeviceScript& transferEnd(uint32_t delayMs = 0) { return turn(fuzz::frameBytes(CMD_TRANSFER, {}), delayMs); }
    DeviceScript& relayReply() { return turn(fuzz::frameBytes(CMD_RELAY, {})); }

    std::vector<Turn> turns() const { return turns_; }
    size_t size() const { return turns_.size(); }
    // The first n turns only (the rest of the device never happens).
    DeviceScript prefix(size_t n) const {
        DeviceScript d;
        d.turns_.assign(turns_.begin(), turns_.begin() + static_cast<std::ptrdiff_t>(std::min(n, turns_.size())));
        return d;
    }

private:
    std::vector<Turn> turns_;
};

// Components a loft clock asks for from the 256- or 320-block fuzz package
// (TQD program 3 blocks, WEX program 2, TQD BIOS 1, WEX BIOS 1), in the order
// it wants them: BIOS first, then the programs. Each entry: kind, blocks
// from the first asked for down to the last (the one that completes it).
struct ComponentPlan {
    uint8_t kind;
    std::vector<uint8_t> blocks;
};
inline const std::vector<ComponentPlan>& clockPlan() {
    static const std::vector<ComponentPlan> plan = {
        {TqdBios, {0}}, {WexBios, {95}}, {WexProgramV2, {94, 95}}, {TqdProgramV2, {2, 1, 0}}};
    return plan;
}

// A loft clock (device type 0x206B) that connects and takes every component.
// Where each component begins is recorded in componentStarts (turn index of
// its first request) when not null.
inline DeviceScript healthyClock(std::vector<size_t>* componentStarts = nullptr, uint32_t delayMs = 0) {
    DeviceScript d;
    d.wake().identify(kDeviceTypeNewClock, delayMs).state(delayMs);
    for (const ComponentPlan& c : clockPlan()) {
        if (componentStarts) componentStarts->push_back(d.size());
        for (uint8_t b : c.blocks) d.request(c.kind, b, delayMs);
        d.reidentify(kDeviceTypeNewClock, delayMs);
    }
    return d.transferEnd(delayMs);
}

// A club station that wants nothing and passes the line to such a clock.
inline DeviceScript stationRelayingClock(size_t* relayAt = nullptr) {
    DeviceScript d;
    d.wake().identify(kDeviceTypeClubStation).state().transferEnd();
    if (relayAt) *relayAt = d.size();
    d.relayReply();
    for (const Turn& t : healthyClock().turns()) d.turn(t.bytes, t.delayMs);
    return d;
}

}  // namespace korvel::test
