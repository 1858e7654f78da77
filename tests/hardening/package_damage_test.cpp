// Damaged program files and package files, generated here: truncated at
// every boundary, lengths off by one, wrong tags and versions, chains of
// blocks. Every one must end in "NO UPDATE DATA PRESENT!" with result 6 and
// no package loaded, never in a crash or a half-loaded package; where the
// program file is damaged and a valid package file is named, that file is
// loaded instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/package_builder.h"
#include "package/package_fixture.h"
#include "package/package_text.h"
#include "package/update_package.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBlockHeader = 18;   // magic, inner length, tag, version, payload length
constexpr size_t kBlockTrailer = 8;   // "-LEN", total length

void putLE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

// A 256-block loft-clock container; the version tells packages apart.
Bytes clockContainer(uint16_t tqdVersion = 0x0324, uint16_t blocks = 256) {
    PackageSpec s;
    s.blockCount = blocks;
    s.components = {comp(TqdProgramV2, tqdVersion, 0x0215, 5000, 1), comp(WexProgramV2, 0x0210, 0x0215, 3000, 2)};
    if (blocks >= 256) s.components.push_back(comp(TqdBios, 0x0216, 0x0200, 1500, 3));
    return buildContainer(s);
}
Bytes qxf1Container() {
    PackageSpec s;
    s.blockCount = 96;
    s.qxf1 = true;
    s.components = {comp(TqdProgramV2, 0x0325, 0x0215, 5000, 4)};
    return buildContainer(s);
}

// The program itself, before anything is appended.
const Bytes& programStub() {
    static const Bytes stub = pattern(7000, 99);
    return stub;
}

class PackageDamage : public JobFixture {
protected:
    struct Load {
        int result = -1;
        bool loaded = false;
        std::string text;
        uint16_t tqdVersion = 0;
        uint16_t blockCount = 0;
    };

    // Runs the load-package job on a program file (and a named package file).
    Load load(const Bytes& program, const Bytes* packageFile = nullptr) {
        writeAll(dir / "program.exe", program);
        std::string named;
        if (packageFile) {
            writeAll(dir / "named.qxf", *packageFile);
            named = (dir / "named.qxf").string();
        }
        recorder.clear();
        ++loads;
        Load l;
        l.result = loadPackage(*pkg, job, (dir / "program.exe").string(), named, 0);
        l.loaded = pkg->loaded;
        l.text = text();
        l.tqdVersion = pkg->descriptor(TqdProgramV2).version();
        l.blockCount = pkg->blockCount;
        EXPECT_EQ(recorder.results(), std::vector<int>{l.result}) << "one result posted";
        return l;
    }

    // The failure every damaged input must end in.
    void expectNoData(const Load& l, const std::string& what) {
        ++noData;
        EXPECT_EQ(l.result, kNoUpdateData) << what;
        EXPECT_FALSE(l.loaded) << what;
        EXPECT_EQ(l.text, kNoUpdateDataText) << what;
    }

    // For the faults table: KORVEL_FAULT_REPORT=file appends one line per test.
    void TearDown() override {
        const char* path = std::getenv("KORVEL_FAULT_REPORT");
        if (path && *path) {
            if (std::FILE* f = std::fopen(path, "a")) {
                const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
                std::fprintf(f, "package: %s | %d loads | 6: %d, 5: %d | - | %s\n", info->name(), loads, noData,
                             loads - noData, HasFailure() ? "NO" : "yes");
                std::fclose(f);
            }
        }
        JobFixture::TearDown();
    }

    int loads = 0;
    int noData = 0;
    TempDir dir;
    std::unique_ptr<UpdatePackage> pkg = std::make_unique<UpdatePackage>();
};

TEST_F(PackageDamage, ProgramFileTruncatedAtEveryBoundary) {
    const Bytes block = wrapAppendedBlock(clockContainer(), kTagQxf2);
    const Bytes whole = programStub() + block;
    ASSERT_EQ(load(whole).result, kPackageLoaded) << "the undamaged file loads";

    const size_t start = programStub().size();  // first byte of the block
    std::vector<size_t> cuts;
    // Every offset of the block header and of the container header ...
    for (size_t i = 0; i <= kBlockHeader + kHeaderSize; ++i) cuts.push_back(start + i);
    // ... of the trailer (the last byte included) ...
    for (size_t k = 1; k <= kBlockTrailer; ++k) cuts.push_back(whole.size() - k);
    // ... and a sample inside the payload: record boundaries and between.
    for (size_t i = kBlockHeader + kHeaderSize; i < block.size() - kBlockTrailer; i += 4099) cuts.push_back(start + i);
    for (size_t r = 1; r <= 256; r += 51) {
        const size_t at = start + kBlockHeader + kHeaderSize + r * kBlockRecordSize;
        for (size_t d : {at - 1, at, at + 1}) cuts.push_back(d);
    }
    for (size_t cut : cuts) {
        Bytes damaged(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        expectNoData(load(damaged), "cut at " + std::to_string(cut));
    }
    // The block alone, cut: nothing of a program before it.
    for (size_t k : {size_t{1}, size_t{8}, size_t{9}, block.size() - 26, block.size() - 1}) {
        expectNoData(load(Bytes(block.begin(), block.end() - static_cast<std::ptrdiff_t>(k))),
                     "block cut by " + std::to_string(k));
    }
}

TEST_F(PackageDamage, BytesLostOrAddedInsideAnIntactFrame) {
    // The trailer survives but the payload has lost or gained a byte: the
    // stated lengths no longer lead back to the magic.
    const Bytes block = wrapAppendedBlock(clockContainer(), kTagQxf2);
    for (size_t at : {size_t{20}, size_t{1000}, size_t{70000}, block.size() - 9}) {
        Bytes lost = block;
        lost.erase(lost.begin() + static_cast<std::ptrdiff_t>(at));
        expectNoData(load(programStub() + lost), "byte lost at " + std::to_string(at));
        Bytes gained = block;
        gained.insert(gained.begin() + static_cast<std::ptrdiff_t>(at), 0x42);
        expectNoData(load(programStub() + gained), "byte added at " + std::to_string(at));
    }
}

TEST_F(PackageDamage, LengthsOffByOne) {
    const Bytes good = wrapAppendedBlock(clockContainer(), kTagQxf2);
    struct Field {
        const char* name;
        size_t at;  // offset in the block, -8 meaning the trailer's length
    };
    const Field fields[] = {{"inner length", 4}, {"payload length", 14}, {"total length", good.size() - 4}};
    for (const Field& f : fields) {
        for (int delta : {-1, +1}) {
            Bytes b = good;
            putLE32(b, f.at, getLE32(b, f.at) + static_cast<uint32_t>(delta));
            expectNoData(load(programStub() + b), std::string(f.name) + (delta < 0 ? " - 1" : " + 1"));
        }
    }
    // All three consistent, but the payload one byte short or long: the block
    // is found but its length is not one the reader accepts.
    Bytes container = clockContainer();
    Bytes shorter(container.begin(), container.end() - 1);
    expectNoData(load(programStub() + wrapAppendedBlock(shorter, kTagQxf2)), "payload 263679");
    Bytes longer = container + Bytes{0};
    expectNoData(load(programStub() + wrapAppendedBlock(longer, kTagQxf2)), "payload 263681");
    Bytes q1 = qxf1Container();
    expectNoData(load(programStub() + wrapAppendedBlock(Bytes(q1.begin(), q1.end() - 1), kTagQxf1)), "payload 99327");
    expectNoData(load(programStub() + wrapAppendedBlock(q1 + Bytes{0}, kTagQxf1)), "payload 99329");
    // A trailer whose total exceeds the file, or is below the frame size.
    for (uint32_t total : {static_cast<uint32_t>(programStub().size() + good.size() + 1), 25u, 0u, 0xFFFFFFFFu}) {
        Bytes b = good;
        putLE32(b, b.size() - 4, total);
        expectNoData(load(programStub() + b), "total " + std::to_string(total));
    }
}

TEST_F(PackageDamage, WrongMarkersTagsAndVersions) {
    const Bytes container = clockContainer();
    const Bytes good = wrapAppendedBlock(container, kTagQxf2);
    auto patched = [&](size_t at, const char* bytes, size_t n) {
        Bytes b = good;
        std::memcpy(b.data() + at, bytes, n);
        return b;
    };
    struct Case {
        const char* name;
        Bytes block;
    };
    const Case cases[] = {
        {"magic KVBM", patched(0, "KVBM", 4)},
        {"magic kvbl", patched(0, "kvbl", 4)},
        {"end marker -LEM", patched(good.size() - 8, "-LEM", 4)},
        {"tag QXF3", patched(8, "QXF3", 4)},
        {"tag qxf2", patched(8, "qxf2", 4)},
        {"tag 2FXQ (byte order)", patched(8, "2FXQ", 4)},
        {"tag QXF1 on a 263680-byte payload", patched(8, "QXF1", 4)},
        {"version 0", wrapAppendedBlock(container, kTagQxf2, 0)},
        {"version 2", wrapAppendedBlock(container, kTagQxf2, 2)},
        {"version 0x0100 (byte order)", wrapAppendedBlock(container, kTagQxf2, 0x0100)},
        {"tag QXF2 on a 99328-byte payload", wrapAppendedBlock(qxf1Container(), kTagQxf2)},
    };
    for (const Case& c : cases) expectNoData(load(programStub() + c.block), c.name);
}

TEST_F(PackageDamage, ChainsOfBlocks) {
    const Bytes older = wrapAppendedBlock(clockContainer(0x0301), kTagQxf2);
    const Bytes newer = wrapAppendedBlock(clockContainer(0x0324), kTagQxf2);
    const Bytes badTag = wrapAppendedBlock(clockContainer(0x0399), kTagQxf2, 2);
    Bytes cutNewer(newer.begin(), newer.end() - 1);

    // The last block decides; an earlier good one is never tried.
    expectNoData(load(programStub() + older + badTag), "good, then a wrong version");
    expectNoData(load(programStub() + older + wrapAppendedBlock(Bytes(100, 1), kTagQxf2)), "good, then a short block");
    expectNoData(load(programStub() + older + older + badTag), "two good, then a bad one");
    // A cut last block hides the chain entirely (its trailer is gone).
    expectNoData(load(programStub() + older + cutNewer), "good, then a cut block");

    const Load last = load(programStub() + older + newer);
    EXPECT_EQ(last.result, kPackageLoaded);
    EXPECT_EQ(last.tqdVersion, 0x0324) << "the block nearest the end";
    const Load afterBad = load(programStub() + badTag + newer);
    EXPECT_EQ(afterBad.result, kPackageLoaded);
    EXPECT_EQ(afterBad.tqdVersion, 0x0324);
    const Load q1Last = load(programStub() + older + wrapAppendedBlock(qxf1Container(), kTagQxf1));
    EXPECT_EQ(q1Last.result, kPackageLoaded);
    EXPECT_EQ(q1Last.blockCount, 96);
}

TEST_F(PackageDamage, PackageFileTruncatedOrOffByOne) {
    // No block in the program file: the named package file is read from its start.
    const Bytes c256 = clockContainer(0x0324, 256);
    const Bytes c320 = clockContainer(0x0324, 320);
    // What the reader takes a file of header + n bytes for: 96 plain blocks at
    // exactly 96 * 1024, else whole records, of which only 96, 256 and 320 load.
    auto loads = [](size_t n) {
        const size_t records = std::min<size_t>(n, kBlockAreaSize) / kBlockRecordSize;
        return n == 96 * kBlockDataSize || records == 96 || records == 256 || records == 320;
    };
    struct Cut {
        const Bytes* file;
        size_t size;
    };
    std::vector<Cut> cuts;
    for (size_t i = 0; i <= kHeaderSize; ++i) cuts.push_back({&c256, i});  // every offset of the header
    for (const Bytes* f : {&c256, &c320}) {
        for (size_t n = 0; n < f->size() - kHeaderSize; n += 7919) cuts.push_back({f, kHeaderSize + n});
        for (size_t r : {1u, 95u, 96u, 97u, 255u, 256u, 257u, 319u}) {
            const size_t at = kHeaderSize + r * kBlockRecordSize;
            if (at + 1 <= f->size()) {
                for (size_t d : {at - 1, at, at + 1}) cuts.push_back({f, d});
            }
        }
        cuts.push_back({f, kHeaderSize + 96 * kBlockDataSize});
        cuts.push_back({f, f->size() - 1});
    }
    for (const Cut& c : cuts) {
        const Bytes file(c.file->begin(), c.file->begin() + static_cast<std::ptrdiff_t>(c.size));
        const std::string what = std::to_string(c.file == &c256 ? 256 : 320) + "-block file cut to " +
                                 std::to_string(c.size);
        const Load l = load(programStub(), &file);
        if (c.size >= kHeaderSize && loads(c.size - kHeaderSize)) {
            // The reader's rule: these lengths are packages of their own.
            EXPECT_EQ(l.result, kPackageLoaded) << what;
            EXPECT_TRUE(l.loaded) << what;
        } else {
            expectNoData(l, what);
        }
    }
    // One byte more than a package: the remainder is ignored.
    const Bytes longer = c256 + Bytes{7};
    EXPECT_EQ(load(programStub(), &longer).result, kPackageLoaded);
    // The named file missing, or none named.
    EXPECT_EQ(load(programStub()).result, kNoUpdateData);
    writeAll(dir / "program.exe", programStub());
    EXPECT_EQ(loadPackage(*pkg, job, (dir / "program.exe").string(), (dir / "missing.qxf").string(), 0),
              kNoUpdateData);
    EXPECT_EQ(text(), kNoUpdateDataText);
}

TEST_F(PackageDamage, DamagedProgramFileFallsBackToTheNamedPackageFile) {
    const Bytes named = clockContainer(0x0377);
    const Bytes container = clockContainer(0x0324);
    const Bytes good = wrapAppendedBlock(container, kTagQxf2);
    struct Case {
        const char* name;
        Bytes program;
    };
    Bytes badLength = good;
    putLE32(badLength, 4, getLE32(badLength, 4) + 1);
    const Case cases[] = {
        {"no block", programStub()},
        {"cut trailer", programStub() + Bytes(good.begin(), good.end() - 3)},
        {"inner length + 1", programStub() + badLength},
        {"wrong version", programStub() + wrapAppendedBlock(container, kTagQxf2, 2)},
        {"payload not a package size", programStub() + wrapAppendedBlock(Bytes(5000, 1), kTagQxf2)},
        {"good block, then a bad one", programStub() + good + wrapAppendedBlock(container, kTagQxf1)},
    };
    for (const Case& c : cases) {
        const Load l = load(c.program, &named);
        EXPECT_EQ(l.result, kPackageLoaded) << c.name;
        EXPECT_EQ(l.tqdVersion, 0x0377) << c.name << ": the named file was loaded";
        EXPECT_EQ(std::memcmp(pkg->header, named.data(), kHeaderSize), 0) << c.name;
        EXPECT_NE(pkg->packageFileTime, 0) << c.name;
    }
    // An acceptable block wins over the named file.
    EXPECT_EQ(load(programStub() + good, &named).tqdVersion, 0x0324);
    // Both damaged: no data.
    const Bytes cutNamed(named.begin(), named.begin() + 2000);
    expectNoData(load(programStub() + badLength, &cutNamed), "both damaged");
}

}  // namespace
