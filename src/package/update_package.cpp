/*
 * Finds and loads an update package. findPackageBlocks walks the blocks appended to a program file
 * backwards from its end, and isAcceptedBlock picks the ones the reader understands. loadContainer
 * then fills the fixed header and block store of an UpdatePackage. loadPackageFiles tries the
 * block nearest the end of the program file first, and falls back to a separate package file only
 * when nothing was read from the program file. Once loaded, the header's 32-byte descriptors
 * answer questions per kind, and classifyFamily combines presence with the TQD program's
 * generation to give the family.
 */
#include "package/update_package.h"

#include <cstring>


namespace korvel {
namespace {

// isPresent uses both limits exclusively, so a size of exactly 256 bytes counts as absent.
constexpr uint32_t kMinValidSize = 256;       // sizes must be above this ...
constexpr uint32_t kMaxValidSize = 0x1000F0;  // ... and below this

uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint32_t readBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// Reads exactly n bytes at offset; false on a short read or a failed seek.
bool readAt(std::FILE* f, uint64_t offset, uint8_t* out, size_t n) {
    return seekFile(f, offset) && std::fread(out, 1, n, f) == n;
}

// Reads up to n bytes, retrying short reads until end of file or an error.
size_t readUpTo(std::FILE* f, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        // fread may return fewer bytes than asked before the end of the file, so the loop keeps
        // asking until it returns 0.
        const size_t r = std::fread(out + got, 1, n - got, f);
        if (r == 0) break;
        got += r;
    }
    return got;
}

// Closes the file on every return path out of the scope; a null pointer is left alone.
struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

}  // namespace

uint16_t readBE16(const uint8_t* data, uint32_t size, uint32_t offset) {
    // Testing size < 2 first keeps size - 2 from wrapping around for a tiny buffer.
    if (size < 2 || offset > size - 2) return 0;
    return static_cast<uint16_t>(data[offset] << 8 | data[offset + 1]);
}

uint32_t ComponentDescriptor::sizeBytes() const {
    const uint32_t code = sizeCode();
    // Example: size code 0x0FF0 gives (4080 + 16) * 16 = 65536 bytes; the smallest nonzero code,
    // 1, gives 272.
    return code == 0 ? 0 : (code + 16) * 16;
}

uint16_t descriptorOffset(ComponentKind kind) {
    switch (kind) {
    case WexProgramV1: case WexProgramV2: return 0x000;
    case TqdProgramV1: case TqdProgramV2: return 0x020;
    case WexBios: return 0x380;
    case TqdBios: return 0x3A0;
    case ZmsProgram: return 0x3C0;
    default: return 0x000;
    }
}

ComponentDescriptor UpdatePackage::descriptor(ComponentKind kind) const {
    ComponentDescriptor d;
    // The largest offset, 0x3C0, plus 32 bytes ends at 992, inside the 1024-byte header.
    std::memcpy(d.bytes, header + descriptorOffset(kind), kDescriptorSize);
    return d;
}

bool UpdatePackage::isPresent(ComponentKind kind) const {
    const uint32_t size = descriptor(kind).sizeBytes();
    const bool sizeValid = size > kMinValidSize && size < kMaxValidSize;
    switch (kind) {
    case WexProgramV2: case TqdProgramV2: return sizeValid;
    case WexBios: case TqdBios: return blockCount >= 256 && sizeValid;
    case ZmsProgram: return blockCount >= 320 && sizeValid;
    default: return false;  // the version-1 kinds are never tested
    }
}

PackageComponent UpdatePackage::component(ComponentKind kind) const {
    const ComponentDescriptor d = descriptor(kind);
    PackageComponent c;
    c.kind = kind;
    c.version = d.version();
    c.minimumBios = d.minimumBios();
    c.size = d.sizeBytes();
    c.present = isPresent(kind);
    return c;
}

uint32_t UpdatePackage::componentBlocks(ComponentKind kind) const {
    // Example: 2049 bytes rounds up to 3 blocks.
    return (descriptor(kind).sizeBytes() + kBlockDataSize - 1) / kBlockDataSize;
}

PackageFamily UpdatePackage::classifyFamily() const {
    unsigned f = 0;
    // Bits: a ZMS program sets 2; a TQD program sets 4 when its minimum BIOS is in the older range
    // and 1 otherwise; a TQD BIOS also sets 1.
    if (isPresent(ZmsProgram)) f = 2;
    if (isPresent(TqdProgramV2)) {
        const uint16_t bios = descriptor(TqdProgramV2).minimumBios();
        f |= (bios >= 0x0100 && bios <= 0x01FF) ? 4u : 1u;
    }
    if (isPresent(TqdBios)) f |= 1;
    // Example: ZMS with a newer TQD program gives 3 (ClubStationAndOrbis), but ZMS with an older
    // one gives 6, which is outside 1..4 and so becomes AnyDevice, as does 0.
    return (f >= 1 && f <= 4) ? static_cast<PackageFamily>(f) : PackageFamily::AnyDevice;
}

std::vector<PackageBlock> findPackageBlocks(std::FILE* f) {
    std::vector<PackageBlock> blocks;
    const int64_t length = f ? fileLength(f) : -1;
    if (length < 0) return blocks;
    uint64_t pos = static_cast<uint64_t>(length);
    while (pos > 8) {
        uint8_t trailer[8];
        if (!readAt(f, pos - 8, trailer, sizeof trailer)) break;
        // Each block ends in an 8-byte trailer: a marker, then the block's total length
        // little-endian. Stepping pos back by that total reaches the previous block's trailer.
        const uint64_t total = readLE32(trailer + 4);
        // A total below 26 (18-byte head plus 8-byte trailer) or beyond pos stops the walk, so the
        // next read cannot start before the file.
        if (std::memcmp(trailer, "-LEN", 4) != 0 || total > pos || total < 26) break;
        uint8_t head[18];
        if (!readAt(f, pos - total, head, sizeof head)) break;
        const uint64_t inner = readLE32(head + 4);
        const uint64_t payload = readLE32(head + 14);
        // The head repeats the length twice: inner counts everything after its first 8 bytes, and
        // payload counts what lies between head and trailer.
        if (std::memcmp(head, "KVBL", 4) != 0 || inner + 8 != total || payload + 26 != total) break;
        PackageBlock b;
        // Example: a block with total 1050 ending at pos 5000 starts at 3950, and its 1024-byte
        // payload begins at 3968.
        b.payloadOffset = static_cast<uint32_t>(pos - total + 18);
        b.payloadLength = static_cast<uint32_t>(payload);
        b.tag = readBE32(head + 8);
        b.version = static_cast<uint16_t>(head[12] | head[13] << 8);
        blocks.push_back(b);
        pos -= total;
    }
    return blocks;
}

std::vector<PackageBlock> findPackageBlocks(const std::string& programPath) {
    FileCloser file{openPackageFile(programPath)};
    if (!file.f) return {};
    // Offsets are 32-bit in the block format; a larger file cannot carry one we could use.
    const int64_t length = fileLength(file.f);
    if (length < 0 || length > 0xFFFFFFFFll) return {};
    return findPackageBlocks(file.f);
}

bool isAcceptedBlock(const PackageBlock& b) {
    if (b.version != 1) return false;
    // 99328 is the 1024-byte header plus 96 plain 1024-byte blocks, whose trailers are kept in the
    // header.
    if (b.tag == 0x51584631) return b.payloadLength == kHeaderSize + 96 * kBlockDataSize;  // "QXF1"
    if (b.tag == 0x51584632)                                                              // "QXF2"
        return b.payloadLength == kHeaderSize + 256 * kBlockRecordSize ||
               b.payloadLength == kHeaderSize + 320 * kBlockRecordSize;
    return false;
}

bool loadContainer(UpdatePackage& pkg, std::FILE* file, uint32_t length) {
    // Everything is cleared first, so a failed load leaves no data from an earlier package and
    // loaded stays false until the end.
    std::memset(pkg.header, 0, sizeof pkg.header);
    std::memset(pkg.blockArea, 0, sizeof pkg.blockArea);
    pkg.blockCount = 0;
    pkg.family = PackageFamily::AnyDevice;
    pkg.loaded = false;
    if (!file || readUpTo(file, pkg.header, kHeaderSize) != kHeaderSize) return false;

    // Example: a payload of 263680 leaves 262656 for the block area. A length of 0 (package file),
    // or one above the area, reads up to the full 328320 bytes.
    uint32_t n = length > kHeaderSize ? length - kHeaderSize : 0;
    if (n == 0 || n > kBlockAreaSize) n = kBlockAreaSize;
    const size_t r = readUpTo(file, pkg.blockArea, n);

    if (r == 96 * kBlockDataSize) {
        // Plain blocks with their trailers in the header: spread them into
        // records from the last one down, so no block is overwritten before
        // it has moved.
        pkg.blockCount = 96;
        for (int i = 95; i >= 0; --i) {
            uint8_t* record = pkg.blockArea + i * kBlockRecordSize;
            std::memmove(record, pkg.blockArea + i * kBlockDataSize, kBlockDataSize);
            // Block i's trailer bytes sit in the header at 0x040 + 2 * i, so the 96 blocks use
            // header bytes 0x040 to 0x0FF.
            record[kBlockDataSize] = pkg.header[0x040 + 2 * i];
            record[kBlockDataSize + 1] = pkg.header[0x041 + 2 * i];
        }
    } else {
        // Only whole records count, so a partial trailing record is dropped; 262656 bytes give 256
        // records.
        pkg.blockCount = static_cast<uint16_t>(r / kBlockRecordSize);
    }
    if (pkg.blockCount != 96 && pkg.blockCount != 256 && pkg.blockCount != 320) return false;
    pkg.family = pkg.classifyFamily();
    pkg.loaded = true;
    return true;
}

bool loadPackageFiles(UpdatePackage& pkg, const std::string& programPath, const std::string& packageFile) {
    bool ran = false, ok = false;

    const std::vector<PackageBlock> blocks = findPackageBlocks(programPath);
    // Only the block nearest the end of the file is considered; blocks before it are ignored.
    if (!blocks.empty() && isAcceptedBlock(blocks.front())) {
        FileCloser file{openPackageFile(programPath)};
        if (file.f && seekFile(file.f, blocks.front().payloadOffset)) {
            ran = true;
            ok = loadContainer(pkg, file.f, blocks.front().payloadLength);
        }
    }
    // The fallback is taken when nothing was read from the program file, not when its container
    // failed to load.
    if (!ran && !packageFile.empty()) {
        FileCloser file{openPackageFile(packageFile)};
        if (file.f) {
            ran = true;
            ok = loadContainer(pkg, file.f, 0);
        }
    }
    // The time comes from packageFile even when the data came from the program file, and it is 0
    // when that name is empty.
    if (ran) pkg.packageFileTime = fileModificationTime(packageFile);
    else pkg.loaded = false;
    return ok;
}

}  // namespace korvel
