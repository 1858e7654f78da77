// The update package: the container header with its component descriptors,
// and the fixed block store the device's requests are served from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace korvel {

class JobContext;
class Settings;

inline constexpr uint32_t kHeaderSize = 1024;
inline constexpr uint32_t kBlockDataSize = 1024;
inline constexpr uint32_t kBlockRecordSize = 1026;  // data + 2-byte trailer
inline constexpr uint32_t kMaxBlocks = 320;
inline constexpr uint32_t kBlockAreaSize = kMaxBlocks * kBlockRecordSize;  // 328320
inline constexpr uint32_t kDescriptorSize = 32;

enum ComponentKind : uint8_t {
    kNoKind = 0,
    WexProgramV1 = 1,
    TqdProgramV1 = 2,
    WexProgramV2 = 3,
    TqdProgramV2 = 4,
    WexBios = 5,
    TqdBios = 6,
    ZmsProgram = 7,
};

enum class PackageFamily : uint8_t {
    AnyDevice = 0,
    OrbisClock = 1,
    ClubStation = 2,
    ClubStationAndOrbis = 3,
    TavinaClock = 4,
};

// Big-endian 16-bit read; 0 beyond the end (offset > size - 2).
uint16_t readBE16(const uint8_t* data, uint32_t size, uint32_t offset);

// A view of one 32-byte descriptor (package header or device report).
struct ComponentDescriptor {
    uint8_t bytes[kDescriptorSize] = {};
    uint16_t version() const { return readBE16(bytes, kDescriptorSize, 0); }
    uint16_t minimumBios() const { return readBE16(bytes, kDescriptorSize, 4); }
    uint16_t sizeCode() const { return readBE16(bytes, kDescriptorSize, 8); }
    // (sizeCode + 16) * 16, or 0 when the size code is 0.
    uint32_t sizeBytes() const;
};

struct PackageComponent {
    ComponentKind kind = kNoKind;
    uint16_t version = 0;
    uint16_t minimumBios = 0;
    uint32_t size = 0;
    bool present = false;
};

// One block found at the end of a program file.
struct PackageBlock {
    uint32_t payloadOffset = 0;
    uint32_t payloadLength = 0;
    uint32_t tag = 0;  // big-endian reading of the four tag bytes
    uint16_t version = 0;
};

uint16_t descriptorOffset(ComponentKind kind);

// Lives inside the update worker; its buffers are fixed and never resized.
struct UpdatePackage {
    uint8_t header[kHeaderSize] = {};
    uint8_t blockArea[kBlockAreaSize] = {};
    uint16_t blockCount = 0;
    PackageFamily family = PackageFamily::AnyDevice;
    int64_t packageFileTime = 0;  // seconds; 0 when no named file
    // Whether the last load succeeded (an update never sends partial data).
    bool loaded = false;

    const uint8_t* block(uint32_t index) const { return blockArea + index * kBlockRecordSize; }
    ComponentDescriptor descriptor(ComponentKind kind) const;
    bool isPresent(ComponentKind kind) const;
    PackageComponent component(ComponentKind kind) const;
    PackageFamily classifyFamily() const;
};

}  // namespace korvel
