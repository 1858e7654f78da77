/*
 * Maps a device's block request, given as a kind and a block number, to an index in the package's
 * block store, and maps a component index back to a stored block. Every mapping first reduces the
 * block count through servedLayout. It then takes the kind's region size and start and places the
 * component index inside that region. The WEX kinds 1, 3 and 5 count downwards from 95.
 */
#include "package/package_layout.h"

namespace korvel {

uint16_t servedLayout(uint16_t blockCount) {
    // Any other count, such as 0 or 97, falls back to the single-program 96-block layout.
    return (blockCount == 256 || blockCount == 320) ? blockCount : 96;
}

uint8_t effectiveKind(uint8_t kind, uint8_t blockNumber, uint32_t tqdProgramBlocks) {
    if (kind != 0) return kind;
    // Example: with a TQD program of 80 blocks, block number 90 resolves to 1 and block number 50
    // resolves to 2.
    return tqdProgramBlocks < blockNumber ? 1 : 2;
}

static bool countsDownward(uint8_t kind) { return kind == 1 || kind == 3 || kind == 5; }

int componentIndex(uint8_t kind, uint8_t blockNumber) {
    // For b = 100 this gives -5, which storedBlockFor then rejects as out of region.
    return countsDownward(kind) ? 95 - static_cast<int>(blockNumber) : blockNumber;
}

int deviceBlockNumber(uint8_t kind, uint32_t index) {
    return countsDownward(kind) ? 95 - static_cast<int>(index) : static_cast<int>(index);
}

uint32_t regionSize(uint16_t blockCount, uint8_t kind) {
    const uint16_t n = servedLayout(blockCount);
    if (n == 96) return (kind == 0 || kind == 3 || kind == 4) ? 96 : 0;
    switch (kind) {
    case 0: case 1: case 2: case 3: case 4: return 96;
    case 5: case 6: return 32;
    case 7: return n >= 320 ? 64 : 0;
    default: return 0;
    }
}

uint32_t regionStart(uint16_t blockCount, uint8_t kind) {
    if (servedLayout(blockCount) == 96) return 0;
    switch (kind) {
    case 1: case 3: return 128;
    case 5: return 224;
    case 6: return 96;
    case 7: return 256;
    default: return 0;  // kinds 0, 2, 4
    }
}

int storedBlockFor(uint16_t blockCount, uint8_t kind, uint8_t blockNumber, bool* withKindByte,
                   uint32_t tqdProgramBlocks) {
    if (withKindByte) *withKindByte = false;
    const uint16_t n = servedLayout(blockCount);
    if (n == 96 && blockNumber >= 96) return kBlockOutOfRegion;
    const uint32_t size = regionSize(n, kind);
    if (size == 0) return kBlockNotServed;
    if (withKindByte) *withKindByte = kind >= 3;
    // In a 96-block package kind 0 is block b as it stands; in the larger
    // layouts it takes the index of its effective kind in the region at 0.
    const int index = (n == 96 && kind == 0)
                          ? blockNumber
                          : componentIndex(effectiveKind(kind, blockNumber, tqdProgramBlocks), blockNumber);
    // Example: kind 5 with b = 10 in a 256-block package gives index 85, which is past the
    // 32-block region, so the block is out of region; b = 80 gives index 15 and stored block 224 +
    // 15 = 239.
    if (index < 0 || static_cast<uint32_t>(index) >= size) return kBlockOutOfRegion;
    return static_cast<int>(regionStart(n, kind)) + index;
}

int componentStoredBlock(uint16_t blockCount, uint8_t kind, uint32_t index) {
    const uint32_t size = regionSize(blockCount, kind);
    // Kind 0 has no component of its own, so it is reported as not served even where regionSize
    // gives it 96 blocks.
    if (size == 0 || kind == 0) return kBlockNotServed;
    if (index >= size) return kBlockOutOfRegion;
    return static_cast<int>(regionStart(blockCount, kind) + index);
}

}  // namespace korvel
