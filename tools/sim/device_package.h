// Loads the package the simulated device checks its blocks against: the
// block appended to a program file, or a bare container file, read with the
// updater's own package reader.
#pragma once

#include <string>

#include "package/update_package.h"

namespace korvel::sim {

// False with a message in error when neither form loads.
bool loadSimPackage(const std::string& path, UpdatePackage& package, std::string& error);

}  // namespace korvel::sim
