// Where each component's blocks sit in the block store of a package. The
// update engine (serving block requests), the simulator and the package tool
// all map device blocks to stored blocks through these functions, so the
// three agree by construction.
//
// Layout of a 256- or 320-block package (stored block indices):
//   TQD program (kinds 2, 4)   0 ..  95   index i = device block b
//   TQD BIOS    (kind 6)      96 .. 127   i = b
//   WEX program (kinds 1, 3) 128 .. 223   i = 95 - b (numbered downwards)
//   WEX BIOS    (kind 5)     224 .. 255   i = 95 - b
//   ZMS program (kind 7)     256 .. 319   i = b (320-block packages only)
// A 96-block package holds one program in blocks 0..95: either the TQD
// program (kinds 0, 4; i = b) or the WEX program (kind 3; i = 95 - b). Both
// map index i to stored block i, so the two cannot share one package.
//
// Index i is the component's own block order: image bytes i*1024 onwards
// travel in stored block regionStart + i.
#pragma once

#include <cstdint>

namespace korvel {

// Results of storedBlockFor below zero.
inline constexpr int kBlockNotServed = -1;   // the layout has no region for this kind
inline constexpr int kBlockOutOfRegion = -2; // the index falls outside the kind's region

// Block count the layout is served as: 256 and 320 as they are, anything else as 96.
uint16_t servedLayout(uint16_t blockCount);

// The kind a request stands for. Kind 0 (not stated) resolves to 1 when the
// TQD program's block count is smaller than the block number, else to 2.
uint8_t effectiveKind(uint8_t kind, uint8_t blockNumber, uint32_t tqdProgramBlocks);

// Index within the component: 95 - b for the WEX kinds 1, 3, 5 (negative for
// b above 95), b otherwise.
int componentIndex(uint8_t effectiveKind, uint8_t blockNumber);

// Device block number that carries component index i (inverse of componentIndex).
int deviceBlockNumber(uint8_t kind, uint32_t index);

// Number of stored blocks the kind's region holds in a package of blockCount
// blocks: 96 for kinds 0-4, 32 for 5 and 6, 64 for 7; 0 when the layout has
// no region for the kind (96-block packages: anything but 0, 3, 4; kind 7 in a
// 256-block package; kinds 8 and above).
uint32_t regionSize(uint16_t blockCount, uint8_t kind);
// First stored block of the kind's region (only meaningful when regionSize > 0).
uint32_t regionStart(uint16_t blockCount, uint8_t kind);

// The stored block that answers a device request (kind as sent, 0 when not
// stated; blockNumber as sent). tqdProgramBlocks, blocks(2) of the package,
// is used only to resolve kind 0 in a 256/320-block package.
// Returns the stored block index (always below the served layout's block
// count), kBlockNotServed when the layout sends nothing for the kind, or
// kBlockOutOfRegion when the index lies outside the kind's region (in a
// 96-block package: any block number of 96 or more). withKindByte, when not
// null, tells whether the answer carries the kind byte 0xF0 + kind (kinds 3-7).
int storedBlockFor(uint16_t blockCount, uint8_t kind, uint8_t blockNumber, bool* withKindByte,
                   uint32_t tqdProgramBlocks = 0);

// Stored block that holds index i of a component of the given kind (1-7) in a
// package of blockCount blocks, or a negative result as above.
int componentStoredBlock(uint16_t blockCount, uint8_t kind, uint32_t index);

}  // namespace korvel
