/*
 * Exercises package loading: a container of header and block records either sits at the end of a
 * program file inside a wrapped block tagged QXF1 or QXF2, or lives in a separately named file.
 * findPackageBlocks walks the wrapped blocks backwards from the end of the file. loadPackage uses
 * the last block when it is acceptable and otherwise the named file, filling the UpdatePackage
 * header and block area and posting a summary or the no-data text. The Reader fixture pairs a
 * temporary directory with a fresh package, and expectHolds compares the loaded state with the
 * built bytes. Descriptor presence and family rules are checked directly on a header.
 */
#include <cstring>

#include "package/package_builder.h"
#include "package/package_layout.h"
#include "package/update_package.h"
#include "package_fixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Expected job text whenever no package could be loaded; it is compared whole, so it must be the
// only text posted.
const char kNoData[] = "\r\n\r\n\r\n\r\n\r\n                       NO UPDATE DATA PRESENT!";

std::vector<uint8_t> fakeProgram() { return pattern(5000, 99); }

// Sizes match descriptor codes, e.g. 71376 = 4445 * 16 + 256; a 320-block spec adds a ZMS program,
// which only the 320-block layout has room for.
PackageSpec orbisSpec(uint16_t blocks = 256) {
    PackageSpec s;
    s.blockCount = blocks;
    s.components = {comp(TqdProgramV2, 0x0324, 0x0215, 71376, 1), comp(WexProgramV2, 0x0324, 0x0215, 50000, 2),
                    comp(TqdBios, 0x0216, 0x0200, 20000, 3), comp(WexBios, 0x0216, 0x0200, 16384, 4)};
    if (blocks == 320) s.components.push_back(comp(ZmsProgram, 0x0110, 0x0100, 60000, 5));
    return s;
}

struct Reader : JobFixture {
    TempDir dir;
    std::unique_ptr<UpdatePackage> pkg = std::make_unique<UpdatePackage>();
    // An empty name leaves only the program file to search, as the tests with no named file show.
    int load(const fs::path& program, const std::string& named = std::string()) {
        return loadPackage(*pkg, job, program.string(), named, 0);
    }
    // The loaded header and records equal this container (record form).
    void expectHolds(const std::vector<uint8_t>& container) {
        ASSERT_GE(container.size(), kHeaderSize);
        EXPECT_EQ(0, std::memcmp(pkg->header, container.data(), kHeaderSize));
        // Only the bytes the container has are compared; the rest of the block area up to
        // kBlockAreaSize must be zero, and the first nonzero byte ends the check with a single
        // failure.
        const size_t area = container.size() - kHeaderSize;
        EXPECT_EQ(0, std::memcmp(pkg->blockArea, container.data() + kHeaderSize, area));
        for (size_t i = area; i < kBlockAreaSize; ++i)
            if (pkg->blockArea[i] != 0) {
                ADD_FAILURE() << "block area not zero beyond the data at " << i;
                break;
            }
    }
};

}  // namespace

TEST_F(Reader, AppendedQxf2BlockLoads256Records) {
    const auto container = buildContainer(orbisSpec());
    // 263680 = 1024 header bytes + 256 records of 1026 bytes, each 1024 data bytes plus a 2-byte
    // trailer.
    ASSERT_EQ(container.size(), 263680u);
    const auto block = wrapAppendedBlock(container, kTagQxf2);
    // Wrapping adds 26 bytes: 18 before the payload and 8 after it, an end marker and then the
    // total length.
    ASSERT_EQ(block.size(), 263706u);
    writeAll(dir / "prog.exe", fakeProgram() + block);

    EXPECT_EQ(load(dir / "prog.exe"), kPackageLoaded);
    EXPECT_TRUE(pkg->loaded);
    EXPECT_EQ(pkg->blockCount, 256);
    EXPECT_EQ(pkg->family, PackageFamily::OrbisClock);
    // Nothing named was opened, so the file time keeps its initial 0.
    EXPECT_EQ(pkg->packageFileTime, 0) << "no named file";
    expectHolds(container);
    // The host receives exactly one result per load.
    EXPECT_EQ(recorder.results(), std::vector<int>{kPackageLoaded});
    EXPECT_EQ(text().rfind("{Bw}\r\n", 0), 0u) << "summary printed";
}

TEST_F(Reader, FindsChainNearestEndFirst) {
    const auto a = wrapAppendedBlock(pattern(100, 1), kTagQxf1, 7);
    const auto b = wrapAppendedBlock(pattern(40, 2), kTagQxf2);
    writeAll(dir / "prog.exe", fakeProgram() + a + b);
    const auto blocks = findPackageBlocks((dir / "prog.exe").string());
    ASSERT_EQ(blocks.size(), 2u);
    // The first entry is the block nearest the end: its payload starts after the 5000-byte
    // program, all of block a and the 18-byte lead-in of b.
    EXPECT_EQ(blocks[0].payloadOffset, 5000u + a.size() + 18);
    EXPECT_EQ(blocks[0].payloadLength, 40u);
    EXPECT_EQ(blocks[0].tag, kTagQxf2);
    // 5018 = 5000 + 18 for the earlier block; its version 7 comes back as given to the wrapper.
    EXPECT_EQ(blocks[1].payloadOffset, 5018u);
    EXPECT_EQ(blocks[1].payloadLength, 100u);
    EXPECT_EQ(blocks[1].tag, kTagQxf1);
    EXPECT_EQ(blocks[1].version, 7);
    EXPECT_TRUE(findPackageBlocks((dir / "missing.exe").string()).empty());
}

TEST_F(Reader, DamagedTrailerOrHeaderEndsTheChain) {
    const auto good = wrapAppendedBlock(pattern(64, 3), kTagQxf2);
    auto le32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
    };
    struct Case { const char* what; std::vector<uint8_t> file; };
    std::vector<Case> cases;
    {   // total length beyond the position (start of file)
        auto b = good;
        // The total length sits little-endian in the last four bytes; one more than the file size
        // would reach before the start.
        le32(b, b.size() - 4, static_cast<uint32_t>(b.size() + 1));
        cases.push_back({"length beyond position", b});
    }
    {
        auto b = good;
        // 25 is below 26, the length of a wrapped block with an empty payload.
        le32(b, b.size() - 4, 25);
        cases.push_back({"length below 26", fakeProgram() + b});
    }
    {
        auto b = good;
        // size - 8 is the first byte of the end marker.
        b[b.size() - 8] = 'x';
        cases.push_back({"end marker", fakeProgram() + b});
    }
    {
        auto b = good;
        // First byte of the leading magic.
        b[0] = 'k';
        cases.push_back({"magic", fakeProgram() + b});
    }
    {
        auto b = good;
        // The length field at offset 4 no longer agrees with the block size.
        le32(b, 4, static_cast<uint32_t>(b.size() - 9));
        cases.push_back({"inner length", fakeProgram() + b});
    }
    {
        auto b = good;
        // The payload length at offset 14 claims 63 of the 64 payload bytes.
        le32(b, 14, 63);
        cases.push_back({"payload length", fakeProgram() + b});
    }
    // The trailer claims 26 bytes, but the file has only 8.
    cases.push_back({"8 bytes only", {'-', 'L', 'E', 'N', 26, 0, 0, 0}});
    cases.push_back({"empty file", {}});
    for (const Case& c : cases) {
        writeAll(dir / "prog.exe", c.file);
        EXPECT_TRUE(findPackageBlocks((dir / "prog.exe").string()).empty()) << c.what;
    }
    // A damaged earlier block leaves the later one found.
    auto bad = good;
    // Scanning from the end finds the good block, then stops at the damaged one before it, leaving
    // one entry.
    bad[0] = 'k';
    writeAll(dir / "prog.exe", fakeProgram() + bad + good);
    EXPECT_EQ(findPackageBlocks((dir / "prog.exe").string()).size(), 1u);
}

TEST_F(Reader, UnacceptableLastBlockFallsBackToNamedFileNotEarlierBlock) {
    // The earlier block holds a valid 256-block container, so a result of 256 blocks would show
    // the loader reached past the rejected last block.
    const auto earlier = wrapAppendedBlock(buildContainer(orbisSpec()), kTagQxf2);
    const auto named = buildContainer(orbisSpec(320));
    writeAll(dir / "named.pkg", named);
    struct Case { const char* what; std::vector<uint8_t> last; };
    // Each case makes the last block unacceptable: a version of 2, an unknown tag, QXF2 with the
    // 99328-byte QXF1 length, or QXF1 carrying a QXF2 container.
    const Case cases[] = {
        {"version 2", wrapAppendedBlock(buildContainer(orbisSpec()), kTagQxf2, 2)},
        {"tag QXF3", wrapAppendedBlock(buildContainer(orbisSpec()), 0x51584633)},
        {"QXF2 with QXF1 length", wrapAppendedBlock(pattern(99328, 5), kTagQxf2)},
        {"QXF1 with QXF2 length", wrapAppendedBlock(buildContainer(orbisSpec()), kTagQxf1)},
    };
    for (const Case& c : cases) {
        writeAll(dir / "prog.exe", fakeProgram() + earlier + c.last);
        // Clears the text so the later no-data check sees only the second load's output.
        job.clearText();
        EXPECT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), kPackageLoaded) << c.what;
        EXPECT_EQ(pkg->blockCount, 320) << c.what << ": loaded the named file";
        expectHolds(named);
        EXPECT_NE(pkg->packageFileTime, 0) << c.what;
        // The file time is taken from the named file that was loaded.
        EXPECT_EQ(pkg->packageFileTime, fileModificationTime((dir / "named.pkg").string()));

        // Without a named file, an unacceptable last block means no data at all.
        EXPECT_EQ(load(dir / "prog.exe"), kNoUpdateData) << c.what << ": no named file";
        EXPECT_FALSE(pkg->loaded);
        EXPECT_EQ(text(), kNoData);
    }
}

TEST_F(Reader, AppendedQxf1BlockExpandsWithHeaderTrailers) {
    PackageSpec s;
    s.blockCount = 96;
    s.qxf1 = true;
    s.components = {comp(TqdProgramV2, 0x0150, 0x0150, 90000, 7)};
    const auto container = buildContainer(s);
    // 99328 = 1024 + 96 * 1024: QXF1 records have no trailers, and the loader rebuilds them from
    // the header.
    ASSERT_EQ(container.size(), 99328u);
    writeAll(dir / "prog.exe", fakeProgram() + wrapAppendedBlock(container, kTagQxf1));
    EXPECT_EQ(load(dir / "prog.exe"), kPackageLoaded);
    EXPECT_EQ(pkg->blockCount, 96);
    // With a TQD program whose minimum BIOS is 0x0150, the package classifies as the Tavina
    // family.
    EXPECT_EQ(pkg->family, PackageFamily::TavinaClock);
}

TEST_F(Reader, NamedFileSizes) {
    PackageSpec q1;
    q1.blockCount = 96;
    q1.qxf1 = true;
    q1.components = {comp(WexProgramV2, 0x0324, 0x0215, 98304, 8)};
    const auto qxf1 = buildContainer(q1);
    const auto big = buildContainer(orbisSpec(320));
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int result;
        uint16_t blocks;
    };
    // Extra bytes after 256 or 320 whole records are ignored, and a longer file is read as 320
    // records. 1024 + 100000 bytes hold 97 whole 1026-byte records (100000 / 1026 = 97.46), a
    // count that is refused. Headers alone or shorter files give no data.
    const Case cases[] = {
        {"QXF1 1024 + 98304", qxf1, kPackageLoaded, 96},
        {"256 records + 5", buildContainer(orbisSpec()) + pattern(5, 1), kPackageLoaded, 256},
        {"1024 + 100000 (97 records)", pattern(1024 + 100000, 2), kNoUpdateData, 97},
        {"longer than 320 records", big + pattern(3000, 3), kPackageLoaded, 320},
        {"header only", pattern(1024, 4), kNoUpdateData, 0},
        {"short header", pattern(1000, 5), kNoUpdateData, 0},
        {"96 records of 1026", pattern(1024 + 96 * 1026, 6), kPackageLoaded, 96},
    };
    writeAll(dir / "prog.exe", fakeProgram());
    for (const Case& c : cases) {
        writeAll(dir / "named.pkg", c.file);
        EXPECT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), c.result) << c.what;
        // A refused load must also clear loaded, not only return the code.
        EXPECT_EQ(pkg->loaded, c.result == kPackageLoaded) << c.what;
        if (c.result == kPackageLoaded) {
            EXPECT_EQ(pkg->blockCount, c.blocks) << c.what;
        }
    }
    // The QXF1 file: each record is the plain block followed by its trailer from the header.
    writeAll(dir / "named.pkg", qxf1);
    ASSERT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), kPackageLoaded);
    // For example, block 5 takes its trailer from header bytes 0x4A and 0x4B.
    for (uint32_t i = 0; i < 96; ++i) {
        const uint8_t* rec = pkg->block(i);
        ASSERT_EQ(0, std::memcmp(rec, qxf1.data() + 1024 + i * 1024, 1024)) << "block " << i;
        ASSERT_EQ(rec[1024], qxf1[0x40 + 2 * i]) << "block " << i;
        ASSERT_EQ(rec[1025], qxf1[0x41 + 2 * i]) << "block " << i;
    }
    // The longer file: exactly the first 1024 + 328320 bytes.
    writeAll(dir / "named.pkg", big + pattern(3000, 3));
    ASSERT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), kPackageLoaded);
    // Only 1024 + 328320 bytes (320 records) are taken; expectHolds also checks that the rest of
    // the block area is zero.
    expectHolds(big);
}

TEST_F(Reader, NothingToOpen) {
    // A nonzero time set beforehand shows that a load which opens nothing leaves the time as it
    // was.
    pkg->packageFileTime = 1234;
    EXPECT_EQ(load(dir / "missing.exe", (dir / "missing.pkg").string()), kNoUpdateData);
    EXPECT_EQ(pkg->packageFileTime, 1234) << "kept when nothing could be opened";
    EXPECT_EQ(text(), kNoData);
    EXPECT_EQ(recorder.results(), std::vector<int>{kNoUpdateData});
}

TEST_F(Reader, FailedLoadAfterGoodOneIsNotLoaded) {
    writeAll(dir / "prog.exe", fakeProgram());
    writeAll(dir / "named.pkg", buildContainer(orbisSpec()));
    ASSERT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), kPackageLoaded);
    // This file holds 97 records and is refused, so loaded must drop back to false after the
    // earlier success.
    writeAll(dir / "named.pkg", pattern(1024 + 100000, 2));
    EXPECT_EQ(load(dir / "prog.exe", (dir / "named.pkg").string()), kNoUpdateData);
    EXPECT_FALSE(pkg->loaded);
}

TEST(PackageDescriptors, PresenceAndFamily) {
    auto pkg = std::make_unique<UpdatePackage>();
    // Descriptor fields are big-endian: the version at bytes 0-1, the minimum BIOS at 4-5 and the
    // size code at 8-9.
    auto put = [&](ComponentKind k, uint16_t version, uint16_t bios, uint16_t code) {
        uint8_t* d = pkg->header + descriptorOffset(k);
        d[0] = version >> 8, d[1] = version & 0xFF, d[4] = bios >> 8, d[5] = bios & 0xFF, d[8] = code >> 8,
        d[9] = code & 0xFF;
    };
    pkg->blockCount = 320;
    std::memset(pkg->header + descriptorOffset(ZmsProgram), 0xFF, 32);  // erased
    EXPECT_FALSE(pkg->isPresent(ZmsProgram));
    // The size is code * 16 + 256, so an erased code of 0xFFFF gives 1048816 bytes even though the
    // descriptor counts as absent.
    EXPECT_EQ(pkg->component(ZmsProgram).size, 0xFFFFu * 16 + 256) << "size still reported";
    put(TqdBios, 0x0216, 0x0200, 0);  // zero size
    EXPECT_FALSE(pkg->isPresent(TqdBios));
    EXPECT_EQ(pkg->component(TqdBios).size, 0u);
    // Code 1 gives 1 * 16 + 256 = 272 bytes.
    put(TqdBios, 0x0216, 0x0200, 1);  // smallest valid: 272 bytes
    EXPECT_TRUE(pkg->isPresent(TqdBios));
    pkg->blockCount = 96;
    EXPECT_FALSE(pkg->isPresent(TqdBios)) << "no BIOS region in a 96-block package";

    struct Case { uint16_t blocks; uint16_t tqdBios; bool tqdBiosPresent, zms; PackageFamily family; };
    // The family follows from the TQD program's minimum BIOS, the TQD BIOS and the ZMS program; a
    // TQD BIOS descriptor counts only above 96 blocks.
    const Case cases[] = {
        {256, 0x0150, false, false, PackageFamily::TavinaClock},
        {256, 0x0150, true, false, PackageFamily::AnyDevice},  // f = 5
        {256, 0x0215, false, false, PackageFamily::OrbisClock},
        {320, 0x0215, false, true, PackageFamily::ClubStationAndOrbis},
        {320, 0x0150, false, true, PackageFamily::AnyDevice},  // f = 6
        {96, 0x0150, true, false, PackageFamily::TavinaClock},  // BIOS not counted in 96 blocks
    };
    for (const Case& c : cases) {
        std::memset(pkg->header, 0, kHeaderSize);
        pkg->blockCount = c.blocks;
        put(TqdProgramV2, 0x0324, c.tqdBios, 4445);
        if (c.tqdBiosPresent) put(TqdBios, 0x0216, 0x0200, 1234);
        if (c.zms) put(ZmsProgram, 0x0110, 0x0100, 1234);
        EXPECT_EQ(pkg->classifyFamily(), c.family) << c.blocks << " " << std::hex << c.tqdBios;
    }
    std::memset(pkg->header, 0, kHeaderSize);
    pkg->blockCount = 320;
    put(ZmsProgram, 0x0110, 0x0100, 1234);
    // A ZMS program alone in 320 blocks is ClubStation, unlike a ZMS program alongside a TQD
    // program.
    EXPECT_EQ(pkg->classifyFamily(), PackageFamily::ClubStation);
}
