// The update package: the container header with its component descriptors,
// and the fixed block store the device's requests are served from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace korvel {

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
    // Whole 1024-byte blocks the kind's size spans (size rounded up), 0 for size 0.
    uint32_t componentBlocks(ComponentKind kind) const;
};

// The blocks appended to a program file, the one nearest the end first. Empty
// when the file cannot be opened or carries none. Every read stays inside
// the file whatever its content.
std::vector<PackageBlock> findPackageBlocks(const std::string& programPath);
std::vector<PackageBlock> findPackageBlocks(std::FILE* file);

// Whether a found block is one the reader loads: version 1 and "QXF1" with
// 99328 payload bytes, or "QXF2" with 263680 or 329344.
bool isAcceptedBlock(const PackageBlock& block);

// Reads a container from file at its current position: length is the
// payload length of an accepted block, or 0 for a package file (then up to
// 1024 + 328320 bytes are read). Starts from zeros; a remainder of exactly
// 96 * 1024 bytes is a "QXF1" area and is expanded in place into records.
// Sets blockCount, family and loaded; false unless 96, 256 or 320 records
// resulted.
bool loadContainer(UpdatePackage& pkg, std::FILE* file, uint32_t length);

// Loads the last block appended to programPath or, only when there is none
// the reader accepts or the program file cannot be read, packageFile (may
// be empty). Sets packageFileTime when a file was read, clears loaded when
// none was; true when a package loaded.
bool loadPackageFiles(UpdatePackage& pkg, const std::string& programPath, const std::string& packageFile);

// Opens a file for reading with other writers denied where the platform can
// (Windows); null on failure with the OS error kept. Paths are UTF-8.
std::FILE* openPackageFile(const std::string& path);
// Last-modification time in seconds since the epoch, 0 when the name is
// empty or the file does not exist.
int64_t fileModificationTime(const std::string& path);
// Seek to an absolute offset / length of an open file; false or -1 on failure.
bool seekFile(std::FILE* file, uint64_t offset);
int64_t fileLength(std::FILE* file);

}  // namespace korvel
