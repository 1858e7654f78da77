#include <gtest/gtest.h>

#include "package/package_layout.h"

using namespace korvel;

TEST(PackageLayout, StoredBlockForRequests) {
    struct Case { uint16_t n; uint8_t kind, b; uint32_t tqdBlocks; int stored; bool kindByte; };
    const Case cases[] = {
        // 96-block packages (and any other count served as 96)
        {96, 0, 10, 0, 10, false},
        {96, 3, 0, 0, 95, true},
        {96, 3, 95, 0, 0, true},
        {96, 4, 7, 0, 7, true},
        {96, 5, 1, 0, kBlockNotServed, false},
        {96, 0, 96, 0, kBlockOutOfRegion, false},
        {96, 5, 200, 0, kBlockOutOfRegion, false},  // block-number check comes first
        {0, 0, 3, 0, 3, false},
        // 256/320 blocks
        {256, 4, 0, 0, 0, true},
        {256, 4, 95, 0, 95, true},
        {256, 4, 96, 0, kBlockOutOfRegion, true},
        {256, 2, 5, 0, 5, false},
        {256, 3, 95, 0, 128, true},
        {256, 3, 0, 0, 223, true},
        {256, 3, 96, 0, kBlockOutOfRegion, true},
        {256, 1, 90, 0, 133, false},
        {256, 6, 0, 0, 96, true},
        {256, 6, 31, 0, 127, true},
        {256, 6, 32, 0, kBlockOutOfRegion, true},
        {256, 5, 95, 0, 224, true},
        {256, 5, 64, 0, 255, true},
        {256, 5, 63, 0, kBlockOutOfRegion, true},
        {256, 7, 0, 0, kBlockNotServed, false},  // no ZMS region in 256 blocks
        {320, 7, 0, 0, 256, true},
        {320, 7, 63, 0, 319, true},
        {320, 7, 64, 0, kBlockOutOfRegion, true},
        {320, 8, 0, 0, kBlockNotServed, false},
        // kind 0: resolved through the TQD program's block count, served from the region at 0
        {256, 0, 70, 70, 70, false},  // b == blocks(2): TQD
        {256, 0, 71, 70, 24, false},  // beyond it: WEX v1, index 95 - b in the region at 0
        {256, 0, 96, 70, kBlockOutOfRegion, false},
        {256, 0, 120, 200, kBlockOutOfRegion, false},  // TQD index beyond 96
    };
    for (const Case& c : cases) {
        bool kindByte = !c.kindByte;
        const int got = storedBlockFor(c.n, c.kind, c.b, &kindByte, c.tqdBlocks);
        EXPECT_EQ(got, c.stored) << "n=" << c.n << " k=" << int(c.kind) << " b=" << int(c.b);
        if (got >= 0) {
            EXPECT_EQ(kindByte, c.kindByte) << "n=" << c.n << " k=" << int(c.kind) << " b=" << int(c.b);
            EXPECT_LT(got, c.n == 0 ? 96 : c.n);
        }
    }
}

TEST(PackageLayout, EveryRequestStaysInsideTheStore) {
    for (uint16_t n : {96, 256, 320})
        for (int k = 0; k < 256; ++k)
            for (int b = 0; b < 256; ++b)
                for (uint32_t tqd : {0u, 50u, 1024u}) {
                    const int s = storedBlockFor(n, static_cast<uint8_t>(k), static_cast<uint8_t>(b), nullptr, tqd);
                    ASSERT_LT(s, static_cast<int>(n)) << n << " " << k << " " << b;
                    ASSERT_GE(s, kBlockOutOfRegion);
                }
}

TEST(PackageLayout, ComponentBlocksMatchDeviceRequests) {
    // The image order used by the builder and the simulator is the order the
    // engine serves: index i travels as device block deviceBlockNumber(k, i).
    for (uint16_t n : {96, 256, 320})
        for (uint8_t k = 1; k <= 7; ++k)
            for (uint32_t i = 0; i < regionSize(n, k); ++i) {
                const int b = deviceBlockNumber(k, i);
                ASSERT_GE(b, 0);
                EXPECT_EQ(componentStoredBlock(n, k, i), storedBlockFor(n, k, static_cast<uint8_t>(b), nullptr))
                    << n << " " << int(k) << " " << i;
            }
    EXPECT_EQ(componentStoredBlock(256, 6, 32), kBlockOutOfRegion);
    EXPECT_EQ(componentStoredBlock(96, 6, 0), kBlockNotServed);
}
