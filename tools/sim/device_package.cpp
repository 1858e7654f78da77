/*
 * Reads the update package from a file: if the first block found in it is accepted, only that
 * block's payload range is loaded, otherwise the whole file is read as a container from offset
 * zero.
 */
#include "device_package.h"

#include <cstdio>

namespace korvel::sim {

bool loadSimPackage(const std::string& path, UpdatePackage& package, std::string& error) {
    std::FILE* f = openPackageFile(path);
    if (!f) {
        error = "cannot open package '" + path + "'";
        return false;
    }
    bool ok = false;
    const std::vector<PackageBlock> blocks = findPackageBlocks(f);
    // Only the first block found is considered; any later blocks are ignored.
    if (!blocks.empty() && isAcceptedBlock(blocks.front())) {
        ok = seekFile(f, blocks.front().payloadOffset) && loadContainer(package, f, blocks.front().payloadLength);
    } else {
        ok = seekFile(f, 0) && loadContainer(package, f, 0);
    }
    std::fclose(f);
    if (!ok) error = "'" + path + "' holds no usable update package (96, 256 or 320 blocks)";
    return ok;
}

}  // namespace korvel::sim
