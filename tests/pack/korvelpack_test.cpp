/*
 * Drives the korvelpack tool in-process through pack::run, capturing its exit code and both output
 * streams as strings. Each test writes input images into the fixture's temporary directory, runs
 * create, append or info, and then checks the result with the updater's own reader (loadPackage,
 * loadContainer, findPackageBlocks), so the tool's layout and the reader's layout must agree. The
 * failure table pairs each bad command line with the exit code and message it expects, requires
 * every error to start with "korvelpack: ", and requires the directory listing to be unchanged
 * afterwards.
 */
#include <sstream>

#include "pack_cli.h"
#include "package/package_builder.h"
#include "package/update_package.h"
#include "package/package_fixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

struct ToolRun {
    int code;
    std::string out, err;
};

// Runs the tool with string streams in place of stdout and stderr, so a test can check what went
// to each one separately.
ToolRun korvelpack(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = pack::run(args, out, err);
    return {code, out.str(), err.str()};
}

// Prints eight upper-case hex digits, zero-padded, in the form the info command uses for CRC-32
// values; for example 0x1A2B becomes "00001A2B".
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

struct Korvelpack : JobFixture {
    TempDir dir;
    std::string path(const std::string& n) { return (dir / n).string(); }
    // Sorts the names because directory_iterator yields entries in no fixed order; the
    // before-and-after comparisons need an order-independent listing.
    std::vector<std::string> filesInDir() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(Korvelpack, RoundTripPerFamily) {
    struct Comp { const char* option; ComponentKind kind; size_t size; const char* version; const char* bios; };
    struct Case {
        const char* what;
        std::vector<std::string> layout;
        std::vector<Comp> comps;
        uint16_t blocks;
        PackageFamily family;
        const char* tag;
    };
    const Case cases[] = {
        {"orbis", {}, {{"tqd", TqdProgramV2, 71376, "3.24", "2.15"}, {"wex", WexProgramV2, 98304, "3.24", "2.15"},
                       {"tqd-bios", TqdBios, 20001, "2.16", "2.00"}, {"wex-bios", WexBios, 32768, "2.16", "2.00"}},
         256, PackageFamily::OrbisClock, "QXF2"},
        {"club station", {}, {{"zms", ZmsProgram, 65536, "1A.05", "1.00"}}, 320, PackageFamily::ClubStation, "QXF2"},
        {"club station and orbis", {"--blocks", "320"},
         {{"zms", ZmsProgram, 300, "1.10", "1.00"}, {"tqd-bios", TqdBios, 5000, "2.16", "2.00"}},
         320, PackageFamily::ClubStationAndOrbis, "QXF2"},
        {"tavina (QXF1)", {"--qxf1"}, {{"tqd", TqdProgramV2, 90000, "1.52", "1.50"}}, 96, PackageFamily::TavinaClock,
         "QXF1"},
        {"any device (96 blocks, WEX only)", {"--blocks", "96"}, {{"wex", WexProgramV2, 4000, "0x0325", "v2.15"}},
         96, PackageFamily::AnyDevice, "QXF1"},
    };
    // Each image gets a new seed, so components within a case and across cases are written from
    // different pattern seeds.
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The option spellings differ on purpose: "--X-version=V" uses the equals form and
        // "--X-min-bios V" passes the value as a separate argument, so the tool's parser is
        // exercised both ways.
        std::vector<std::string> args = {"create", "--out", path("c.bin")};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        std::vector<std::vector<uint8_t>> images;
        for (const Comp& k : c.comps) {
            images.push_back(pattern(k.size, ++seed));
            writeAll(dir / (std::string(k.option) + ".img"), images.back());
            args.insert(args.end(), {std::string("--") + k.option, path(std::string(k.option) + ".img"),
                                     std::string("--") + k.option + "-version=" + k.version,
                                     std::string("--") + k.option + "-min-bios", k.bios});
        }
        ToolRun r = korvelpack(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // The same program stub and the same out.exe path are reused for every case; append
        // rewrites out.exe each time.
        writeAll(dir / "prog.exe", pattern(7000, 1));
        r = korvelpack({"append", path("prog.exe"), path("c.bin"), "--out", path("out.exe")});
        ASSERT_EQ(r.code, 0) << r.err;

        // The updater's reader finds it at the end of the program.
        auto pkg = std::make_unique<UpdatePackage>();
        // The named-file argument is empty, so the package can only come from the block that
        // append placed at the end of out.exe.
        ASSERT_EQ(loadPackage(*pkg, job, path("out.exe"), "", 0), kPackageLoaded);
        EXPECT_EQ(pkg->blockCount, c.blocks);
        EXPECT_EQ(pkg->family, c.family);
        const std::string summary = text();

        const ToolRun info = korvelpack({"info", path("out.exe")});
        ASSERT_EQ(info.code, 0) << info.err;
        EXPECT_NE(info.out.find(std::string("tag: ") + c.tag + "\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("blocks: " + std::to_string(c.blocks) + "\n"), std::string::npos) << info.out;
        // The summary, markup removed, line ends as on the platform.
        std::string plain = summary.substr(4);
        for (size_t at; (at = plain.find("\r\n")) != std::string::npos;) plain.erase(at, 1);
        EXPECT_NE(info.out.find(plain), std::string::npos) << info.out;

        for (size_t i = 0; i < c.comps.size(); ++i) {
            const Comp& k = c.comps[i];
            ASSERT_TRUE(pkg->isPresent(k.kind)) << k.option;
            // The image comes back in block order, padded with 0xFF up to the descriptor's size.
            std::vector<uint8_t> expect = images[i];
            // Pads to a multiple of 16 with 0xFF, which is the form the image is expected back in.
            // For example, 20001 bytes become 20016, with 15 bytes of 0xFF added; 71376 is already
            // a multiple of 16 and stays as it is.
            expect.resize((expect.size() + 15) / 16 * 16, 0xFF);
            EXPECT_EQ(componentImage(*pkg, k.kind), expect) << k.option;
            uint16_t v = 0;
            // Parses the same text the tool was given, so spellings such as "1A.05" and "0x0325"
            // are checked against the version the package stores.
            ASSERT_TRUE(parseVersionText(k.version, v));
            EXPECT_EQ(pkg->component(k.kind).version, v);
            // The CRC-32 is computed over the padded image, matching the size that info reports.
            EXPECT_NE(info.out.find("size " + std::to_string(expect.size()) + " bytes  crc32 " +
                                    hex8(crc32(expect.data(), expect.size()))),
                      std::string::npos)
                << k.option << "\n" << info.out;
            fs::remove(dir / (std::string(k.option) + ".img"));
        }
        // Block trailers: CRC-16 of the data bytes.
        for (uint32_t b = 0; b < pkg->blockCount; ++b) {
            const uint8_t* rec = pkg->block(b);
            const uint16_t crc = crc16Block(rec, 1024);
            ASSERT_EQ(rec[1024], crc >> 8) << b;
            ASSERT_EQ(rec[1025], crc & 0xFF) << b;
        }
        // info also reads the bare container.
        EXPECT_EQ(korvelpack({"info", path("c.bin")}).code, 0);
    }
}

TEST_F(Korvelpack, HeaderFileSuppliesOpaqueRanges) {
    std::vector<uint8_t> header = pattern(1024, 77);
    writeAll(dir / "h.bin", header);
    writeAll(dir / "t.img", pattern(3000, 78));
    ASSERT_EQ(korvelpack({"create", "--out", path("c.bin"), "--header", path("h.bin"), "--tqd", path("t.img"),
                          "--tqd-version", "3.24"})
                  .code,
              0);
    const auto c = readAll(dir / "c.bin");
    // 263680 is a 1024-byte header plus 256 records of 1026 bytes (1024 data bytes and a 2-byte
    // CRC), the layout used when no --blocks option is given.
    ASSERT_EQ(c.size(), 263680u);
    // The header file's bytes survive at 0x40 to 0x380, and from 0x3E0 to the end of the 1024-byte
    // header; the tool writes the descriptor ranges itself.
    EXPECT_TRUE(std::equal(header.begin() + 0x40, header.begin() + 0x380, c.begin() + 0x40));
    EXPECT_TRUE(std::equal(header.begin() + 0x3E0, header.end(), c.begin() + 0x3E0));
    EXPECT_TRUE(std::equal(header.begin() + 0x2A, header.begin() + 0x40, c.begin() + 0x2A)) << "TQD opaque bytes";
    // With no WEX component given, its descriptor range at 0x00 to 0x20 is zero, not copied from
    // the header file.
    EXPECT_TRUE(std::all_of(c.begin(), c.begin() + 0x20, [](uint8_t b) { return b == 0; })) << "absent WEX zeroed";
    EXPECT_TRUE(std::all_of(c.begin() + 0x380, c.begin() + 0x3E0, [](uint8_t b) { return b == 0; }));
}

// Sizes are chosen one byte past each limit: 96*1024+1 = 98305 for a program and 32*1024+1 = 32769
// for a BIOS. The 1000-byte header is not 1024 bytes, and a 5000-byte container matches no package
// size.
TEST_F(Korvelpack, BadInputFailsWithoutOutput) {
    writeAll(dir / "t.img", pattern(3000, 1));
    writeAll(dir / "big.img", pattern(96 * 1024 + 1, 2));
    writeAll(dir / "bios.img", pattern(32 * 1024 + 1, 3));
    writeAll(dir / "h.bin", pattern(1000, 4));
    writeAll(dir / "prog.exe", pattern(100, 5));
    writeAll(dir / "odd.bin", pattern(5000, 6));
    const std::string out = path("out.bin"), t = path("t.img");
    struct Case { std::vector<std::string> args; int code; const char* message; };
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"create", "--out", out, "--tqd", t, "--tqd-version", "3.24", "--colour", "red"}, 2, "unknown option '--colour'"},
        {{"create", "--tqd", t, "--tqd-version", "3.24"}, 2, "--out FILE is required"},
        {{"create", "--out", out}, 2, "no component"},
        {{"create", "--out", out, "--tqd", t}, 2, "needs --tqd-version"},
        {{"create", "--out", out, "--tqd-version", "3.24"}, 2, "without --tqd"},
        {{"create", "--out", out, "--tqd", t, "--tqd-version", "3.2"}, 2,
         "--tqd-version: version '3.2': use major.minor in hex, two digits after the point, e.g. 3.02"},
        {{"create", "--out", out, "--tqd", t, "--tqd-version", "3.24", "--tqd-min-bios", "x.00"}, 2, "version 'x.00': use major"},
        {{"create", "--out", out, "--tqd", t, "--tqd-version", "123.45"}, 2, "version '123.45': use major"},
        {{"create", "--out", out, "--tqd", t, "--tqd-version"}, 2, "needs a value"},
        {{"create", "--out", out, "--tqd", path("none.img"), "--tqd-version", "3.24"}, 1, "cannot open"},
        {{"create", "--out", out, "--tqd", path("big.img"), "--tqd-version", "3.24"}, 1, "TQD program image of 98305 bytes is larger than 98304"},
        {{"create", "--out", out, "--tqd-bios", path("bios.img"), "--tqd-bios-version", "2.16"}, 1, "TQD BIOS image of 32769 bytes is larger than 32768"},
        {{"create", "--out", out, "--blocks", "128", "--tqd", t, "--tqd-version", "3.24"}, 2, "--blocks"},
        {{"create", "--out", out, "--blocks", "256", "--zms", t, "--zms-version", "1.00"}, 1, "no room"},
        {{"create", "--out", out, "--blocks", "96", "--tqd-bios", t, "--tqd-bios-version", "1.00"}, 1, "no room"},
        {{"create", "--out", out, "--blocks", "96", "--tqd", t, "--tqd-version", "1.00", "--wex", t, "--wex-version",
          "1.00"},
         1, "either the TQD or the WEX"},
        {{"create", "--out", out, "--qxf1", "--blocks", "256", "--tqd", t, "--tqd-version", "3.24"}, 2, "--qxf1"},
        {{"create", "--out", out, "--header", path("h.bin"), "--tqd", t, "--tqd-version", "3.24"}, 1, "not 1024"},
        {{"create", "--out", path("no-such-dir/out.bin"), "--tqd", t, "--tqd-version", "3.24"}, 1, "cannot create"},
        {{"append", path("prog.exe"), path("odd.bin"), "--out", out}, 1, "expected 99328"},
        {{"append", path("prog.exe"), path("none.bin"), "--out", out}, 1, "cannot open"},
        {{"append", path("prog.exe"), "--out", out}, 2, "expected EXE CONTAINER"},
        {{"info", path("none.exe")}, 1, "cannot open"},
        {{"info", path("prog.exe")}, 1, "no update package"},
        {{"info"}, 2, "expected one FILE"},
    };
    // Takes the listing once, before the table runs; a case that leaves out.bin or a temporary
    // file behind changes the listing and fails.
    const auto before = filesInDir();
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        const ToolRun r = korvelpack(c.args);
        EXPECT_EQ(r.code, c.code) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
        // rfind with start position 0 only matches at the beginning, so this checks that the error
        // text starts with the prefix.
        EXPECT_EQ(r.err.rfind("korvelpack: ", 0), 0u) << r.err;
        EXPECT_EQ(filesInDir(), before) << joined << ": output or temporary file left";
    }
}

TEST_F(Korvelpack, HelpNamesEveryOption) {
    const ToolRun r = korvelpack({"--help"});
    EXPECT_EQ(r.code, 0);
    // Trailing spaces make "--tqd " match only the option itself, not "--tqd-version" or
    // "--tqd-bios".
    for (const char* o : {"--out", "--blocks", "--qxf1", "--header", "--tqd ", "--wex ", "--tqd-bios ", "--wex-bios ",
                          "--zms ", "-version", "-min-bios", "append", "info", "--verbose"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

TEST_F(Korvelpack, AppendKeepsThePermissionsAndReplacesOnlyWhenAsked) {
    writeAll(dir / "t.img", pattern(3000, 1));
    writeAll(dir / "prog", pattern(5000, 2));
    // Sets a distinctive mode (owner rwx, group r-x, no other bits) so that a copied mode can be
    // told apart from a default one.
    fs::permissions(dir / "prog", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_EQ(korvelpack({"create", "--out", path("a.qxf"), "--tqd", path("t.img"), "--tqd-version", "3.24"}).code, 0);
    ASSERT_EQ(korvelpack({"create", "--out", path("b.qxf"), "--tqd", path("t.img"), "--tqd-version", "3.25"}).code, 0);

    ASSERT_EQ(korvelpack({"append", path("prog"), path("a.qxf"), "--out", path("once")}).code, 0);
    EXPECT_EQ(fs::status(dir / "once").permissions(), fs::status(dir / "prog").permissions());
    // a.qxf and b.qxf share one layout and differ only in version, so a replaced block must leave
    // the file at exactly this size.
    const uintmax_t onceSize = fs::file_size(dir / "once");

    // Appending to a program that carries a package: refused, nothing written.
    const auto before = filesInDir();
    ToolRun r = korvelpack({"append", path("once"), path("b.qxf"), "--out", path("twice")});
    EXPECT_EQ(r.code, 1);
    // The refusal names the tag and payload length of the block already present, here the default
    // 263680-byte QXF2 container.
    EXPECT_NE(r.err.find("already carries a package (QXF2, 263680 bytes); add --replace"), std::string::npos) << r.err;
    EXPECT_EQ(filesInDir(), before);

    // --replace: one block, the new one, in place of the old.
    r = korvelpack({"append", path("once"), path("b.qxf"), "--out", path("twice"), "--replace"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fs::file_size(dir / "twice"), onceSize);
    // Exactly one block must remain: the old block is removed, not stacked under the new one.
    EXPECT_EQ(findPackageBlocks(path("twice")).size(), 1u);
    UpdatePackage pkg;
    std::FILE* f = std::fopen(path("twice").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const PackageBlock b = findPackageBlocks(path("twice")).front();
    // Loads the container straight from the block's payload offset and length, bypassing
    // loadPackage's choice of block, to confirm the block that remains carries version 3.25.
    ASSERT_TRUE(seekFile(f, b.payloadOffset));
    ASSERT_TRUE(loadContainer(pkg, f, b.payloadLength));
    std::fclose(f);
    EXPECT_EQ(pkg.component(TqdProgramV2).version, 0x0325);
    EXPECT_EQ(fs::status(dir / "twice").permissions(), fs::status(dir / "prog").permissions());
}
