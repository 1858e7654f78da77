// Builds update containers and appended blocks in memory: used by the
// package tool and by tests that need a package without binary fixtures.
//
// Layout decisions of built packages:
// - Every block record's 2-byte trailer is the CRC-16 (polynomial 0x1021,
//   initial value 0xFFFF, no reflection) of its 1024 data bytes, high byte
//   first; in a "QXF1" container the same value sits in the header at
//   0x040 + 2i. Blocks not used by a component are all 0xFF (erased flash)
//   and carry the CRC of that, so every record is self-consistent.
// - The tail of a component's last block beyond the image is 0xFF.
// - Descriptors of components not in the package are all zero: size code 0
//   means "not present" and, unlike an erased (0xFF) descriptor, prints no
//   line in the package summary.
// - A present component's descriptor holds version, minimum BIOS and the
//   size code (smallest code with (code + 16) * 16 >= image size, at least
//   1); its other bytes come from the base header (zero by default).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/update_package.h"

namespace korvel {

struct ComponentSpec {
    ComponentKind kind = kNoKind;  // 3/4 (1/2 are accepted as the same descriptors), 5, 6, 7
    uint16_t version = 0;
    uint16_t minimumBios = 0;
    std::vector<uint8_t> image;
};

struct PackageSpec {
    uint16_t blockCount = 256;  // 96, 256 or 320
    bool qxf1 = false;          // 96 plain blocks, trailers in the header (96 blocks only)
    // Base header: empty for zeros, else exactly 1024 bytes. Descriptors of
    // the five component slots are rewritten; for "QXF1" so is 0x040..0x0FF.
    std::vector<uint8_t> header;
    std::vector<ComponentSpec> components;
};

// The container (header + block area). False with a message in error when
// the requested package cannot be built (bad block count, image empty or too large for
// its region, a kind twice, a kind the layout cannot carry).
bool buildContainer(const PackageSpec& spec, std::vector<uint8_t>& out, std::string& error);
// Same, empty on error.
std::vector<uint8_t> buildContainer(const PackageSpec& spec);

// The block appended to a program file: "KVBL", lengths, tag, version,
// the payload, "-LEN" and the total length.
std::vector<uint8_t> wrapAppendedBlock(const std::vector<uint8_t>& payload, uint32_t tag,
                                       uint16_t containerVersion = 1);

inline constexpr uint32_t kTagQxf1 = 0x51584631;  // "QXF1"
inline constexpr uint32_t kTagQxf2 = 0x51584632;  // "QXF2"
inline constexpr uint32_t kQxf1PayloadLength = kHeaderSize + 96 * kBlockDataSize;       // 99328
inline constexpr uint32_t kQxf2PayloadLength256 = kHeaderSize + 256 * kBlockRecordSize; // 263680
inline constexpr uint32_t kQxf2PayloadLength320 = kHeaderSize + 320 * kBlockRecordSize; // 329344

// Smallest size code whose size holds n bytes (n > 0), at least 1.
uint16_t sizeCodeFor(uint32_t n);
// Parses a version text "3.24" (major.minor in hexadecimal; minor two digits,
// optional leading 'v') or "0x0324". False on anything else.
bool parseVersionText(const std::string& text, uint16_t& out);

uint16_t crc16Block(const uint8_t* data, size_t n);  // the trailer check value above
uint32_t crc32(const uint8_t* data, size_t n);       // IEEE 802.3 (zlib) CRC-32

// The image of a component as the device receives it: its blocks in index
// order (see package_layout.h), trimmed to the descriptor's size. Empty when
// the component is not present.
std::vector<uint8_t> componentImage(const UpdatePackage& pkg, ComponentKind kind);

}  // namespace korvel
