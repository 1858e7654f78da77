/*
 * Assembles update containers byte by byte and reads component images back out of loaded packages.
 * buildContainer checks the spec and writes each component's descriptor into a copy of the base
 * header. It then places the image's 1024-byte pieces at the stored block indices the layout
 * functions give, and emits the header and block area with CRC-16 trailers, either per record or,
 * for QXF1, in the header. wrapAppendedBlock frames bytes for appending to a program file.
 * componentImage is the reverse path, gathering a present component's stored blocks in index
 * order.
 */
#include "package/package_builder.h"

#include <cctype>
#include <cstring>

#include "package/package_layout.h"

namespace korvel {
namespace {

// Descriptor slot shared by a kind (kinds 1/3 and 2/4 share one).
uint8_t slotKind(ComponentKind kind) {
    if (kind == WexProgramV1) return WexProgramV2;
    if (kind == TqdProgramV1) return TqdProgramV2;
    return kind;
}

// Big-endian: the byte order of descriptor fields and of the QXF1 header checksums.
void putBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Little-endian: the byte order of the appended block's length fields.
void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parseHex(const std::string& s, uint32_t& out) {
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        out = out * 16 + static_cast<uint32_t>(d);
        // Checked after every digit, so more than four significant hex digits fail before the
        // value can overflow. Leading zeros are allowed.
        if (out > 0xFFFF) return false;
    }
    return true;
}

}  // namespace

uint16_t sizeCodeFor(uint32_t n) {
    // Rounds up to 16-byte units and subtracts 16, so sizes up to 272 bytes get code 1. Example:
    // 1000 bytes is 63 units, giving code 47, and (47 + 16) * 16 = 1008 holds it.
    const uint32_t units = (n + 15) / 16;
    return static_cast<uint16_t>(units > 17 ? units - 16 : 1);
}

bool parseVersionText(const std::string& text, uint16_t& out) {
    uint32_t v = 0;
    // The "0x" form takes at most four hex digits after the prefix as the whole value.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 6 || !parseHex(text.substr(2), v)) return false;
        out = static_cast<uint16_t>(v);
        return true;
    }
    std::string t = text;
    if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.erase(0, 1);
    const size_t dot = t.find('.');
    // The dot must follow one or two major digits and be followed by exactly two minor digits.
    // "v3.24" gives 0x0324, while "3.4" and "123.45" fail.
    if (dot == std::string::npos || dot == 0 || dot > 2 || t.size() - dot - 1 != 2) return false;
    uint32_t major = 0, minor = 0;
    if (!parseHex(t.substr(0, dot), major) || !parseHex(t.substr(dot + 1), minor)) return false;
    out = static_cast<uint16_t>(major << 8 | minor);
    return true;
}

uint16_t crc16Block(const uint8_t* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        // Most significant bit first: each byte enters the top of the register.
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // Reflected form: bits leave at the low end, and the register is inverted at the end.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

namespace {
// The name a firmware team uses for a component, for error texts.
std::string componentName(ComponentKind kind) {
    switch (kind) {
        case WexProgramV1: case WexProgramV2: return "WEX program";
        case TqdProgramV1: case TqdProgramV2: return "TQD program";
        case WexBios: return "WEX BIOS";
        case TqdBios: return "TQD BIOS";
        case ZmsProgram: return "ZMS program";
        default: return "component of kind " + std::to_string(static_cast<unsigned>(kind));
    }
}
}  // namespace

bool buildContainer(const PackageSpec& spec, std::vector<uint8_t>& out, std::string& error) {
    // out is cleared first and filled only on success, so it is empty whenever false is returned.
    // The vector-returning overload relies on this.
    out.clear();
    const uint16_t n = spec.blockCount;
    if (n != 96 && n != 256 && n != 320) {
        error = "block count must be 96, 256 or 320";
        return false;
    }
    if (spec.qxf1 && n != 96) {
        error = "a QXF1 container has 96 blocks";
        return false;
    }
    if (!spec.header.empty() && spec.header.size() != kHeaderSize) {
        error = "the base header must be exactly 1024 bytes";
        return false;
    }

    std::vector<uint8_t> header(kHeaderSize, 0);
    if (!spec.header.empty()) header = spec.header;
    // Components not given get an all-zero descriptor; a given one keeps the
    // base header's opaque bytes.
    for (ComponentKind k : {WexProgramV2, TqdProgramV2, WexBios, TqdBios, ZmsProgram}) {
        bool given = false;
        // A V1 kind counts as giving the V2 slot it shares.
        for (const ComponentSpec& c : spec.components) given = given || slotKind(c.kind) == k;
        if (!given) std::memset(header.data() + descriptorOffset(k), 0, kDescriptorSize);
    }

    std::vector<uint8_t> area(static_cast<size_t>(n) * kBlockDataSize, 0xFF);  // data only; trailers added below
    // Indexed by slot. Only 3..7 are used, and the range check below runs before any index.
    bool slotUsed[8] = {};
    bool programInSmall = false;
    for (const ComponentSpec& c : spec.components) {
        const uint8_t slot = slotKind(c.kind);
        const std::string name = componentName(c.kind);
        if (slot < 3 || slot > 7) {
            error = name + ": unknown kind";
            return false;
        }
        if (slotUsed[slot]) {
            error = name + ": given twice";
            return false;
        }
        slotUsed[slot] = true;
        const uint32_t region = regionSize(n, slot);
        if (region == 0) {
            error = name + ": a " + std::to_string(n) + "-block package has no room for this kind";
            return false;
        }
        // In a 96-block package, any second component whose kind has a region is refused, whatever
        // its kind.
        if (n == 96) {
            if (programInSmall) {
                error = "a 96-block package holds either the TQD or the WEX program, not both";
                return false;
            }
            programInSmall = true;
        }
        if (c.image.empty()) {
            error = name + ": the image is empty";
            return false;
        }
        if (c.image.size() > static_cast<size_t>(region) * kBlockDataSize) {
            error = name + " image of " + std::to_string(c.image.size()) + " bytes is larger than " +
                    std::to_string(region * kBlockDataSize);
            return false;
        }
        // Descriptor fields, big-endian: version at offset 0, minimum BIOS at 4, size code at 8.
        // The other bytes stay as the base header had them.
        uint8_t* d = header.data() + descriptorOffset(static_cast<ComponentKind>(slot));
        putBE16(d + 0, c.version);
        putBE16(d + 4, c.minimumBios);
        putBE16(d + 8, sizeCodeFor(static_cast<uint32_t>(c.image.size())));
        // Rounded up: a 2500-byte image takes 3 blocks, and the last holds 452 bytes with the rest
        // left 0xFF.
        const uint32_t blocks = static_cast<uint32_t>((c.image.size() + kBlockDataSize - 1) / kBlockDataSize);
        for (uint32_t i = 0; i < blocks; ++i) {
            const int stored = componentStoredBlock(n, slot, i);
            if (stored < 0) {
                error = name + ": no stored block for index " + std::to_string(i);
                return false;
            }
            const size_t from = static_cast<size_t>(i) * kBlockDataSize;
            const size_t len = std::min<size_t>(kBlockDataSize, c.image.size() - from);
            std::memcpy(area.data() + static_cast<size_t>(stored) * kBlockDataSize, c.image.data() + from, len);
        }
    }

    if (spec.qxf1) {
        for (uint32_t i = 0; i < 96; ++i)
            putBE16(header.data() + 0x040 + 2 * i, crc16Block(area.data() + i * kBlockDataSize, kBlockDataSize));
        out = header;
        out.insert(out.end(), area.begin(), area.end());
        return true;
    }
    out = header;
    out.reserve(kHeaderSize + static_cast<size_t>(n) * kBlockRecordSize);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* data = area.data() + static_cast<size_t>(i) * kBlockDataSize;
        out.insert(out.end(), data, data + kBlockDataSize);
        const uint16_t crc = crc16Block(data, kBlockDataSize);
        // Each record is the data followed by its CRC, high byte first: 256 blocks give 1024 + 256
        // * 1026 = 263680 bytes.
        out.push_back(static_cast<uint8_t>(crc >> 8));
        out.push_back(static_cast<uint8_t>(crc));
    }
    return true;
}

std::vector<uint8_t> buildContainer(const PackageSpec& spec) {
    std::vector<uint8_t> out;
    std::string error;
    buildContainer(spec, out, error);
    return out;
}

std::vector<uint8_t> wrapAppendedBlock(const std::vector<uint8_t>& payload, uint32_t tag, uint16_t containerVersion) {
    // The total, payload plus 26 bytes of framing, must fit the 32-bit length fields. A larger
    // payload gives an empty result.
    if (payload.size() > 0xFFFFFFFFu - 26) return {};  // lengths are 32-bit in the format
    const size_t len = payload.size();
    const size_t total = len + 26;
    std::vector<uint8_t> out(total);
    uint8_t* p = out.data();
    std::memcpy(p, "KVBL", 4);
    // Layout: magic, total length minus these first 8 bytes, tag big-endian (so kTagQxf1 reads as
    // its four characters), version little-endian, payload length, payload, "-LEN", total length.
    // A 99328-byte payload gives a total of 99354, and 99346 here.
    putLE32(p + 4, static_cast<uint32_t>(total - 8));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
    p[12] = static_cast<uint8_t>(containerVersion);
    p[13] = static_cast<uint8_t>(containerVersion >> 8);
    putLE32(p + 14, static_cast<uint32_t>(len));
    if (len) std::memcpy(p + 18, payload.data(), len);
    std::memcpy(p + 18 + len, "-LEN", 4);
    putLE32(p + 22 + len, static_cast<uint32_t>(total));
    return out;
}

std::vector<uint8_t> componentImage(const UpdatePackage& pkg, ComponentKind kind) {
    std::vector<uint8_t> image;
    if (!pkg.loaded || !pkg.isPresent(kind)) return image;
    const uint32_t size = pkg.descriptor(kind).sizeBytes();
    // Loops until size bytes are gathered; the last block contributes only what remains.
    for (uint32_t i = 0; image.size() < size; ++i) {
        const int stored = componentStoredBlock(pkg.blockCount, kind, i);
        // Stops early when the layout has no stored block for an index or the block lies beyond
        // the package, so the image can be shorter than the descriptor's size.
        if (stored < 0 || static_cast<uint32_t>(stored) >= pkg.blockCount) break;  // size beyond the region
        const uint8_t* data = pkg.block(static_cast<uint32_t>(stored));
        const size_t take = std::min<size_t>(kBlockDataSize, size - image.size());
        image.insert(image.end(), data, data + take);
    }
    return image;
}

}  // namespace korvel
