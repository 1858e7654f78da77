// The load-package job: reads the package and shows what it holds.
#pragma once

#include <string>

#include "package/update_package.h"

namespace korvel {

class JobContext;

// Clears the screen text, loads the last block appended to programPath or,
// failing that, packageFile (may be empty), prints the summary or "NO UPDATE
// DATA PRESENT!", posts WM_APP_JOBDONE and returns the result
// (kPackageLoaded 5 or kNoUpdateData 6).
int loadPackage(UpdatePackage& pkg, JobContext& job, const std::string& programPath,
                const std::string& packageFile, int verboseLevel);

}  // namespace korvel
