/*
 * Implements the korvelpack commands: create builds an update container from component images,
 * append writes a copy of a program file with a container attached as a block, and info reports
 * what a program or package file carries. run dispatches on the first argument, and each command
 * parses the rest with parseArgs against its own option list. Commands report their own errors by
 * throwing Failure, which run turns into a message on err and an exit code. Outputs go through
 * writeFileAtomically and inputs are read whole by readFile. Container layout, checks and loading
 * are left to the package library.
 */
#include "pack_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "package/package_builder.h"
#include "package/package_layout.h"
#include "package/package_text.h"
#include "package/update_package.h"
#include "ui/markup.h"

namespace korvel::pack {
namespace {

namespace fs = std::filesystem;

// "KVBL", inner length, tag, container version and payload length before
// each appended payload.
constexpr uint32_t kBlockHeaderBytes = 18;

// Thrown for each error this tool reports itself; code is the exit code run returns, 1 for a
// failed command unless a usage error sets 2.
struct Failure {
    std::string message;
    int code = 1;
};

// Component options: --<name> IMAGE, --<name>-version V, --<name>-min-bios V.
struct ComponentOption {
    const char* name;
    ComponentKind kind;
    // Human-readable name of the component, used in error messages such as when its image file
    // cannot be opened.
    const char* what;
};
// The order here fixes the order of the generated options, of the checks in create and of
// spec.components; each entry yields three value options in create.
const ComponentOption kComponents[] = {
    {"tqd", TqdProgramV2, "TQD program (loft clock user interface)"},
    {"wex", WexProgramV2, "WEX program (data module)"},
    {"tqd-bios", TqdBios, "TQD BIOS"},
    {"wex-bios", WexBios, "WEX BIOS"},
    {"zms", ZmsProgram, "ZMS program (club station)"},
};

// Reads the whole file in 64 KiB chunks; an empty file gives an empty vector. The unique_ptr
// deleter closes the file on every path, including the throws.
std::vector<uint8_t> readFile(const std::string& path, const char* what) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw Failure{std::string("cannot open ") + what + " '" + path + "': " + std::strerror(errno)};
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // fread returns 0 both at end of file and on error, so ferror is what tells a read error from
    // a normal end.
    if (std::ferror(f.get())) throw Failure{std::string("cannot read ") + what + " '" + path + "'"};
    return bytes;
}

// Writes to a temporary file next to the target and renames it into place,
// so a failed run never leaves a partial output file.
void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         fs::perms mode = fs::perms::unknown) {
    // A path ending in a separator, such as 'out/', has an empty filename and is rejected before
    // anything is created.
    const fs::path target(path);
    if (target.filename().empty()) throw Failure{"output '" + path + "' names no file"};
    std::random_device rd;
    // The temporary file sits in the target's own directory, hidden by the leading dot and named
    // with a random number, so the final rename stays within one filesystem; for 'pkg.bin' with no
    // directory it is '.pkg.bin.tmp<N>' in the working directory.
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp" + std::to_string(rd()));
    std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
    if (!f) throw Failure{"cannot create '" + tmp.string() + "': " + std::strerror(errno)};
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // errno is saved before fclose, which may overwrite it; if the write succeeded and only the
    // close failed, the message uses the errno left by fclose instead.
    const int werr = errno;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        // On each failure after creation the temporary file is removed with errors of that removal
        // ignored, so only the original error is reported.
        fs::remove(tmp, ec);
        throw Failure{"cannot write '" + tmp.string() + "': " + std::strerror(written ? errno : werr)};
    }
    // perms::unknown, the default, leaves the new file with whatever mode fopen gave it.
    if (mode != fs::perms::unknown) {
        fs::permissions(tmp, mode, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw Failure{"cannot set the permissions of '" + tmp.string() + "': " + ec.message()};
        }
    }
    // rename replaces an existing target in one step, so the target holds either its old content
    // or the complete new file.
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw Failure{"cannot rename '" + tmp.string() + "' to '" + path + "': " + ec.message()};
    }
}

// Parses a version option with parseVersionText; on failure throws a usage error whose example
// adapts to the input. For '3.9': dot is 1 and the text has 3 characters, one digit after the
// point, so padded becomes '3.09', and if that parses it is offered instead of '3.24'. Text with
// no point, a point first, more than two digits before it, or other than one digit after it keeps
// the default example.
uint16_t versionArg(const std::string& option, const std::string& text) {
    uint16_t v = 0;
    if (!parseVersionText(text, v)) {
        // "3.9" most likely meant 3.09: show that spelling.
        std::string example = "3.24";
        const size_t dot = text.find('.');
        if (dot != std::string::npos && dot > 0 && dot <= 2 && text.size() == dot + 2) {
            uint16_t guess = 0;
            const std::string padded = text.substr(0, dot + 1) + "0" + text.substr(dot + 1);
            if (parseVersionText(padded, guess)) example = padded;
        }
        throw Failure{"--" + option + ": version '" + text +
                          "': use major.minor in hex, two digits after the point, e.g. " + example,
                      2};
    }
    return v;
}

// Splits "--name value" and "--name=value" into a map; plain arguments go to positional.
struct ParsedArgs {
    // Value options by name without the dashes; each name appears at most once.
    std::map<std::string, std::string> values;
    // Flags in the order given; the same flag may appear more than once.
    std::vector<std::string> flags;
    // Arguments not starting with '--', including single-dash ones such as '-v'.
    std::vector<std::string> positional;
};

// from skips the command name at args[0]. A value given as '--name=value' may be empty ('--out=');
// a separate value is always the next argument, even when that starts with '--'. A bare '--'
// yields an empty name and is rejected as unknown.
ParsedArgs parseArgs(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& valueOptions,
                     const std::vector<std::string>& flagOptions) {
    ParsedArgs p;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            p.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        const size_t eq = name.find('=');
        const bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        const bool isValue = std::find(valueOptions.begin(), valueOptions.end(), name) != valueOptions.end();
        // A name present in both lists is treated as a flag.
        const bool isFlag = std::find(flagOptions.begin(), flagOptions.end(), name) != flagOptions.end();
        if (!isValue && !isFlag) throw Failure{"unknown option '" + a + "' (see korvelpack --help)", 2};
        if (isFlag) {
            if (inlineValue) throw Failure{"option --" + name + " takes no value", 2};
            p.flags.push_back(name);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) throw Failure{"option --" + name + " needs a value", 2};
            value = args[++i];
        }
        // Repeating a value option is a usage error rather than last-one-wins.
        if (p.values.count(name)) throw Failure{"option --" + name + " given twice", 2};
        p.values[name] = value;
    }
    return p;
}

bool hasFlag(const ParsedArgs& p, const char* name) {
    return std::find(p.flags.begin(), p.flags.end(), name) != p.flags.end();
}

// Builds a container from the component options and writes it to --out. For each component its
// version options are checked and parsed before its image is read, so a bad version fails with
// exit code 2 before that file is opened; errors from buildContainer exit with 1.
int create(const std::vector<std::string>& args, std::ostream& out) {
    // Component options are generated from kComponents, e.g. 'tqd', 'tqd-version' and
    // 'tqd-min-bios'.
    std::vector<std::string> valueOptions = {"out", "blocks", "header"};
    for (const ComponentOption& c : kComponents) {
        valueOptions.push_back(c.name);
        valueOptions.push_back(std::string(c.name) + "-version");
        valueOptions.push_back(std::string(c.name) + "-min-bios");
    }
    const ParsedArgs p = parseArgs(args, 1, valueOptions, {"qxf1"});
    if (!p.positional.empty()) throw Failure{"create: unexpected argument '" + p.positional.front() + "'", 2};
    if (!p.values.count("out")) throw Failure{"create: --out FILE is required", 2};

    PackageSpec spec;
    const bool qxf1 = hasFlag(p, "qxf1");
    // Without --blocks the count follows the inputs: --qxf1 gives 96, a ZMS image 320, anything
    // else 256.
    if (p.values.count("blocks")) {
        const std::string& b = p.values.at("blocks");
        if (b == "96") spec.blockCount = 96;
        else if (b == "256") spec.blockCount = 256;
        else if (b == "320") spec.blockCount = 320;
        else throw Failure{"--blocks: must be 96, 256 or 320, not '" + b + "'", 2};
    } else {
        spec.blockCount = qxf1 ? 96 : (p.values.count("zms") ? 320 : 256);
    }
    // --qxf1 with --blocks 256 or 320 is a usage error; with --blocks 96 it is redundant but
    // allowed.
    if (qxf1 && spec.blockCount != 96) throw Failure{"--qxf1 means 96 blocks; it cannot go with --blocks " +
                                                     std::to_string(spec.blockCount), 2};
    // 96 blocks are always written in the QXF1 form: the only 96-block form
    // the updater accepts appended to its program file as well as named.
    spec.qxf1 = spec.blockCount == 96;

    for (const ComponentOption& c : kComponents) {
        const std::string name = c.name, versionOpt = name + "-version", biosOpt = name + "-min-bios";
        // A -version or -min-bios option given without its component's image is a usage error.
        if (!p.values.count(name)) {
            for (const std::string& o : {versionOpt, biosOpt})
                if (p.values.count(o)) throw Failure{"--" + o + " given without --" + name + " IMAGE", 2};
            continue;
        }
        // -version is required; -min-bios is optional and otherwise leaves the ComponentSpec
        // default.
        if (!p.values.count(versionOpt)) throw Failure{"--" + name + " needs --" + versionOpt, 2};
        ComponentSpec cs;
        cs.kind = c.kind;
        cs.version = versionArg(versionOpt, p.values.at(versionOpt));
        if (p.values.count(biosOpt)) cs.minimumBios = versionArg(biosOpt, p.values.at(biosOpt));
        cs.image = readFile(p.values.at(name), (std::string(c.what) + " image").c_str());
        spec.components.push_back(std::move(cs));
    }
    if (spec.components.empty()) throw Failure{"create: no component given (e.g. --tqd IMAGE --tqd-version 3.24)", 2};
    // The header file must be exactly kHeaderSize bytes; a wrong size fails with exit code 1, as a
    // bad input file, not as a usage error.
    if (p.values.count("header")) {
        spec.header = readFile(p.values.at("header"), "header file");
        if (spec.header.size() != kHeaderSize)
            throw Failure{"header file '" + p.values.at("header") + "' has " + std::to_string(spec.header.size()) +
                          " bytes, not 1024"};
    }

    std::vector<uint8_t> container;
    std::string error;
    if (!buildContainer(spec, container, error)) throw Failure{"create: " + error};
    // No permissions are passed, so the container gets the mode of a newly created file.
    writeFileAtomically(p.values.at("out"), container);
    out << "wrote " << p.values.at("out") << ": " << (spec.qxf1 ? "QXF1" : "QXF2") << " container, "
        << spec.blockCount << " blocks, " << container.size() << " bytes\n";
    return 0;
}

// Renders a 32-bit tag as four characters, highest byte first, with each byte outside printable
// ASCII replaced by '?'; e.g. 0x41420A43 gives 'AB?C'.
std::string tagText(uint32_t tag) {
    std::string t;
    for (int i = 3; i >= 0; --i) {
        const char c = static_cast<char>(tag >> (8 * i));
        t += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return t;
}

// Copies EXE with the container appended as a version-1 block. The container type is chosen from
// its size alone. Since EXE is read whole and its status taken before the output is written, --out
// may name EXE itself.
int append(const std::vector<std::string>& args, std::ostream& out) {
    const ParsedArgs p = parseArgs(args, 1, {"out"}, {"replace"});
    if (p.positional.size() != 2) throw Failure{"append: expected EXE CONTAINER --out FILE [--replace]", 2};
    if (!p.values.count("out")) throw Failure{"append: --out FILE is required", 2};
    std::vector<uint8_t> program = readFile(p.positional[0], "program file");
    // A program that already carries packages: the updater reads only the
    // last block, so a second one stacked on it would leave dead weight and
    // hide which package ships. Replace the whole chain, or refuse.
    const std::vector<PackageBlock> carried = findPackageBlocks(p.positional[0]);
    if (!carried.empty()) {
        if (!hasFlag(p, "replace"))
            throw Failure{"append: program file '" + p.positional[0] + "' already carries a package (" +
                          tagText(carried.front().tag) + ", " + std::to_string(carried.front().payloadLength) +
                          " bytes); add --replace to replace it"};
        // Cuts the program at the block header in front of carried.back()'s payload, dropping that
        // block and everything after it in the file; the refusal message above reports
        // carried.front().
        program.resize(carried.back().payloadOffset - kBlockHeaderBytes);
    }
    const std::vector<uint8_t> container = readFile(p.positional[1], "container");
    uint32_t tag = 0;
    // Only these exact sizes are accepted; any other length is refused with exit code 1.
    if (container.size() == kQxf1PayloadLength) tag = kTagQxf1;
    else if (container.size() == kQxf2PayloadLength256 || container.size() == kQxf2PayloadLength320) tag = kTagQxf2;
    else
        throw Failure{"container '" + p.positional[1] + "' has " + std::to_string(container.size()) +
                      " bytes; expected 99328 (QXF1), 263680 or 329344 (QXF2)"};
    const std::vector<uint8_t> block = wrapAppendedBlock(container, tag, 1);
    program.insert(program.end(), block.begin(), block.end());
    // The copy runs as the program did: keep its permissions (execute above all).
    std::error_code ec;
    // If the status cannot be read, ec is set and the copy falls back to the default mode instead
    // of failing.
    const fs::perms mode = fs::status(p.positional[0], ec).permissions();
    writeFileAtomically(p.values.at("out"), program, ec ? fs::perms::unknown : mode);
    out << "wrote " << p.values.at("out") << ": " << (tag == kTagQxf1 ? "QXF1" : "QXF2") << " block of "
        << block.size() << " bytes appended" << (carried.empty() ? "" : ", replacing the package it carried")
        << "\n";
    return 0;
}


// Any value not listed is shown as 'AnyDevice'.
const char* familyName(PackageFamily f) {
    switch (f) {
    case PackageFamily::OrbisClock: return "OrbisClock";
    case PackageFamily::ClubStation: return "ClubStation";
    case PackageFamily::ClubStationAndOrbis: return "ClubStationAndOrbis";
    case PackageFamily::TavinaClock: return "TavinaClock";
    default: return "AnyDevice";
    }
}

// The summary as the updater shows it, without its markup, with the
// platform's line ends.
std::string plainSummary(const std::string& marked) {
    const std::string text = stripMarkup(marked);
    std::string out;
    // Only a '\r' directly followed by '\n' is dropped, so 'a\r\nb' becomes 'a\nb' while a lone
    // '\r' stays.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Loads the package from the first block findPackageBlocks lists if isAcceptedBlock accepts it,
// otherwise from the file as a whole. Only that one block is tried; a rejected one is reported as
// a note before the fallback. A file that loads neither way fails with exit code 1.
int info(const std::vector<std::string>& args, std::ostream& out) {
    const ParsedArgs p = parseArgs(args, 1, {}, {"verbose"});
    if (p.positional.size() != 1) throw Failure{"info: expected one FILE", 2};
    const int verbose = hasFlag(p, "verbose") ? 1 : 0;
    const std::string& path = p.positional[0];
    auto pkg = std::make_unique<UpdatePackage>();
    std::string source, tag = "none (package file)";
    const std::vector<PackageBlock> blocks = findPackageBlocks(path);
    // The file is opened apart from findPackageBlocks; errno from this open is what the message
    // shows.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openPackageFile(path), &std::fclose);
    if (!f) throw Failure{"cannot open '" + path + "': " + std::strerror(errno)};
    bool ok = false;
    if (!blocks.empty() && isAcceptedBlock(blocks.front())) {
        const PackageBlock& b = blocks.front();
        source = "appended block " + tagText(b.tag) + " (version " + std::to_string(b.version) + ", " +
                 std::to_string(b.payloadLength) + " bytes at offset " + std::to_string(b.payloadOffset) + ")";
        tag = tagText(b.tag);
        // The container is read from the block's payload offset with its recorded payload length.
        ok = seekFile(f.get(), b.payloadOffset) && loadContainer(*pkg, f.get(), b.payloadLength);
    } else {
        if (!blocks.empty()) {
            const PackageBlock& b = blocks.front();
            out << "note: the last appended block (" << tagText(b.tag) << ", version " << b.version << ", "
                << b.payloadLength << " bytes) is not one the updater loads; reading the file as a package file\n";
        }
        source = "package file";
        // Reached with no blocks at all or with a rejected first block; loading starts at offset
        // 0.
        ok = seekFile(f.get(), 0) && loadContainer(*pkg, f.get(), 0);
    }
    if (!ok) throw Failure{"'" + path + "' holds no update package the updater would load"};

    out << "source: " << source << "\n";
    out << "tag: " << tag << "\n";
    out << "blocks: " << pkg->blockCount << "\n";
    out << "family: " << familyName(pkg->family) << "\n";
    // verbose is 0 or 1, passed to packageSummary as the updater's verbosity.
    out << plainSummary(packageSummary(verbose, *pkg)) << "\n";
    out << "components:\n";
    // Components are listed in this fixed order, skipping absent ones.
    for (ComponentKind k : {TqdProgramV2, WexProgramV2, TqdBios, WexBios, ZmsProgram}) {
        if (!pkg->isPresent(k)) continue;
        const PackageComponent c = pkg->component(k);
        // image may be shorter than the descriptor's size; the CRC then covers only what
        // componentImage returned, and the line says the image was cut.
        const std::vector<uint8_t> image = componentImage(*pkg, k);
        // A line longer than 159 characters is truncated by snprintf.
        char line[160];
        std::snprintf(line, sizeof line, "  %s version %s  min. BIOS %s  size %u bytes  crc32 %08X%s\n",
                      componentProgramName(k).c_str(), formatVersion(c.version).c_str(),
                      formatVersion(c.minimumBios).c_str(), static_cast<unsigned>(c.size),
                      static_cast<unsigned>(crc32(image.data(), image.size())),
                      image.size() < c.size ? "  (size beyond its region: image cut)" : "");
        out << line;
    }
    return 0;
}

}  // namespace

// The options listed here mirror the lists create, append and info pass to parseArgs; a change to
// either side needs the same change on the other.
std::string usageText() {
    return "korvelpack: build KorvelUpdate packages\n"
           "\n"
           "korvelpack create --out FILE [--blocks 96|256|320] [--qxf1] [--header FILE]\n"
           "                  [--tqd IMAGE --tqd-version V [--tqd-min-bios V]]\n"
           "                  [--wex IMAGE --wex-version V [--wex-min-bios V]]\n"
           "                  [--tqd-bios IMAGE --tqd-bios-version V [--tqd-bios-min-bios V]]\n"
           "                  [--wex-bios IMAGE --wex-bios-version V [--wex-bios-min-bios V]]\n"
           "                  [--zms IMAGE --zms-version V [--zms-min-bios V]]\n"
           "    Builds an update container (header + block records).\n"
           "    --out FILE        the container to write (replaced only when complete)\n"
           "    --blocks N        96, 256 or 320 blocks; default 320 with --zms, else 256\n"
           "                      (96 with --qxf1). Regions: TQD program 0-95, TQD BIOS\n"
           "                      96-127, WEX program 128-223, WEX BIOS 224-255, ZMS\n"
           "                      program 256-319. A 96-block package holds one program:\n"
           "                      the TQD or the WEX program, in blocks 0-95.\n"
           "    --qxf1            same as --blocks 96. 96-block packages are written in\n"
           "                      the QXF1 form: 96 plain 1024-byte blocks with their\n"
           "                      trailers in the header at 0x040 + 2i\n"
           "    --header FILE     1024-byte base header supplying the opaque ranges\n"
           "                      (default zeros); descriptors are always rewritten\n"
           "    --tqd IMAGE       TQD program image (max 96 KiB)\n"
           "    --wex IMAGE       WEX program image (max 96 KiB)\n"
           "    --tqd-bios IMAGE  TQD BIOS image (max 32 KiB)\n"
           "    --wex-bios IMAGE  WEX BIOS image (max 32 KiB)\n"
           "    --zms IMAGE       ZMS program image (max 64 KiB, needs 320 blocks)\n"
           "    --<c>-version V   the component's version, major.minor in hexadecimal as\n"
           "                      the updater shows it (e.g. 3.24, 1A.05; or 0x0324)\n"
           "    --<c>-min-bios V  lowest BIOS version the component runs on (default 0.00);\n"
           "                      a TQD program with 1.00 to 1.FF is an older-generation\n"
           "                      (Tavina) program\n"
           "    Every block trailer is the CRC-16 (0x1021, start 0xFFFF) of its 1024 data\n"
           "    bytes, high byte first; unused blocks are 0xFF; descriptors of absent\n"
           "    components are zero.\n"
           "\n"
           "korvelpack append EXE CONTAINER --out FILE [--replace]\n"
           "    Writes a copy of EXE with the container appended as a KVBL block (tag QXF1\n"
           "    or QXF2 from the container's size, version 1), with EXE's permissions.\n"
           "    --replace         EXE already carries a package: replace it (without\n"
           "                      this, such an EXE is refused)\n"
           "\n"
           "korvelpack info [--verbose] FILE\n"
           "    Shows the package a program file (appended block) or a package file\n"
           "    carries: the updater's summary (--verbose: as with the updater's -v),\n"
           "    block count, and each present component's size and CRC-32. The CRC\n"
           "    covers the component's blocks in device order cut to the descriptor's\n"
           "    size, which is the image padded with 0xFF to a multiple of 16 bytes.\n"
           "\n"
           "korvelpack --help\n"
           "    This text.\n"
           "\n"
           "Exit codes: 0 success, 1 failed (bad input file, too large, ...), 2 usage error.\n";
}

// args[0] is the command. A Failure exits with its own code; any other std::exception, e.g. from
// std::filesystem or allocation, prints its what() and exits with 1. Exceptions of other types are
// not caught here.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        if (args.empty()) throw Failure{"no command given (see korvelpack --help)", 2};
        const std::string& cmd = args[0];
        if (cmd == "--help" || cmd == "-h" || cmd == "help") {
            out << usageText();
            return 0;
        }
        if (cmd == "create") return create(args, out);
        if (cmd == "append") return append(args, out);
        if (cmd == "info") return info(args, out);
        throw Failure{"unknown command '" + cmd + "' (see korvelpack --help)", 2};
    } catch (const Failure& f) {
        err << "korvelpack: " << f.message << "\n";
        return f.code;
    } catch (const std::exception& e) {
        err << "korvelpack: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace korvel::pack
