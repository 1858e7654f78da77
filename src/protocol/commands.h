// Command codes, fixed request contents, and the waits and attempt counts of
// every transaction with a device.
#pragma once

#include <cstdint>

namespace korvel {

// Command codes (the byte after the frame head).
inline constexpr uint8_t CMD_IDENTIFY = 0x3F;       // PC <-> device
inline constexpr uint8_t CMD_STATE = 0x9E;          // PC <-> device
inline constexpr uint8_t CMD_TRANSFER = 0xAD;       // PC: open transfer; device: transfer end
inline constexpr uint8_t CMD_BLOCK_REQUEST = 0xAE;  // device -> PC
inline constexpr uint8_t CMD_BLOCK = 0xAF;          // PC -> device
inline constexpr uint8_t CMD_RELAY = 0xAB;          // PC <-> club station

// The transfer password that opens the transfer phase (sent without terminator).
inline constexpr char kTransferPassword[] = "pLwFJcYqUoZmF";
inline constexpr uint32_t kTransferPasswordLength = sizeof(kTransferPassword) - 1;  // 13

// The three constant bytes of the identify request, at data offset 2.
inline constexpr uint8_t kIdentifyConstant[3] = {0x28, 0x03, 0x07};

// Sizes of requests and replies (data bytes, before stuffing).
inline constexpr uint32_t kIdentifyRequestSize = 39;
inline constexpr uint32_t kIdentifyReplySize = 9;
inline constexpr uint32_t kIdentifyHeaderOffset = 0x100;  // 32 header bytes in the identify request
inline constexpr uint32_t kIdentifyHeaderSize = 32;
inline constexpr uint32_t kStateReplyBaseSize = 256;   // two program descriptors + 192 bytes
inline constexpr uint32_t kStateReplyBiosSize = 64;    // two BIOS descriptors
inline constexpr uint32_t kStateStationRequestSize = 320;
inline constexpr uint16_t kPcVersionWithBios = 0x0200;  // from here on CMD_STATE carries the BIOS descriptors

// Header ranges and fillers of the state requests (offsets into the package header).
inline constexpr uint32_t kStateClockHeaderOffset = 0x000;  // loft-clock form: header 0x000..0x0FF,
inline constexpr uint32_t kStateClockHeaderSize = 0x100;
inline constexpr uint32_t kStateBiosHeaderOffset = 0x380;   // then (PC version 0x0200 on) 0x380..0x3BF
inline constexpr uint32_t kStatePieceSize = 64;             // one 64-byte piece of header or zeros
inline constexpr uint32_t kStateStationHeaderOffset = 0x3C0;  // club-station form: header 0x3C0..0x3FF,
inline constexpr uint32_t kStateStationZeros = 192;           // then 192 and 64 zero bytes

// Size code of the club-station program descriptor the PC builds: 32768 bytes.
inline constexpr uint16_t kStationProgramSizeCode = 0x07F0;

// Block request bytes.
inline constexpr uint8_t kKindByteBase = 0xF0;  // kind byte = 0xF0 + ComponentKind
inline constexpr uint8_t kNoFurtherBlock = 0xFF;

// Device types the protocol acts on.
inline constexpr uint16_t kDeviceTypeClubStation = 0x2098;
inline constexpr uint16_t kDeviceTypeWithBios = 0x2000;  // this and above report BIOS descriptors
inline constexpr uint16_t kDeviceTypeNewClock = 0x206B;  // announced with packages of 256+ blocks

// Transaction waits (for the frame head) in milliseconds.
inline constexpr uint32_t kIdentifyWaitMs = 500;
inline constexpr uint32_t kStateClockWaitMs = 500;
inline constexpr uint32_t kStateStationWaitMs = 500;
inline constexpr uint32_t kServeRequestWaitMs = 1600;
inline constexpr uint32_t kRelayWaitMs = 200;
inline constexpr uint32_t kFrameByteWaitMs = 100;  // any byte inside a frame

// Attempts.
inline constexpr int kIdentifyAttempts = 20;
inline constexpr int kStateClockAttempts = 4;
inline constexpr int kStateStationAttempts = 1;
inline constexpr int kRelayAttempts = 4;

// The wake-up stream.
inline constexpr uint8_t kWakeUpByte = 0x55;
inline constexpr int kWakeUpAnswerBytes = 10;
inline constexpr uint32_t kConnectTimeoutMs = 30000;

}  // namespace korvel
