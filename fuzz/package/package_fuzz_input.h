// One fuzz input for the package reader: the bytes are a program file tail
// and, read again from the start, a package file. Shared by the libFuzzer
// target and the unit test that replays saved inputs. Returns false when an
// invariant of the reader is broken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "package/package_builder.h"
#include "package/package_layout.h"
#include "package/package_text.h"
#include "package/update_package.h"

namespace korvel {

inline bool fuzzPackageInput(const uint8_t* data, size_t size) {
    static auto pkg = std::make_unique<UpdatePackage>();  // 330 KB: allocated once
    std::FILE* f = std::tmpfile();
    if (!f) return true;
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    if (size && std::fwrite(data, 1, size, f) != size) return true;

    const std::vector<PackageBlock> blocks = findPackageBlocks(f);
    uint64_t end = size;
    for (const PackageBlock& b : blocks) {
        // Each block lies inside the file, below the one after it.
        if (b.payloadOffset < 18 || uint64_t{b.payloadOffset} + b.payloadLength + 8 != end) return false;
        end = b.payloadOffset - 18;
    }
    const int verbose = size & 1;
    if (!blocks.empty() && isAcceptedBlock(blocks.front())) {
        if (!seekFile(f, blocks.front().payloadOffset)) return false;
        if (loadContainer(*pkg, f, blocks.front().payloadLength)) packageSummary(verbose, *pkg);
    }
    if (!seekFile(f, 0)) return false;
    const bool loaded = loadContainer(*pkg, f, 0);
    if (loaded != pkg->loaded) return false;
    if (loaded) {
        // The summary reads every descriptor the header holds.
        packageSummary(verbose, *pkg);
        if (pkg->blockCount != 96 && pkg->blockCount != 256 && pkg->blockCount != 320) return false;
        for (uint8_t k = 0; k <= 8; ++k) {
            const std::vector<uint8_t> image = componentImage(*pkg, static_cast<ComponentKind>(k));
            if (image.size() > pkg->component(static_cast<ComponentKind>(k)).size) return false;
            for (int b = 0; b < 256; b += 17) {
                const int s = storedBlockFor(pkg->blockCount, k, static_cast<uint8_t>(b), nullptr,
                                             pkg->componentBlocks(TqdProgramV2));
                if (s >= static_cast<int>(pkg->blockCount)) return false;
            }
        }
    }
    return true;
}

}  // namespace korvel
