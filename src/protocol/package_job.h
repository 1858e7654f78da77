// The load-package job: reads the package and shows what it holds.
#pragma once

#include <string>

#include "package/update_package.h"
#include "protocol/job_context.h"

namespace korvel {

// Clears the screen text, loads the last block appended to programPath or,
// failing that, packageFile (may be empty), then shows it as showPackage
// does and returns the result.
JobResult loadPackage(UpdatePackage& pkg, JobContext& job, const std::string& programPath,
                      const std::string& packageFile, int verboseLevel);

// Replaces the screen text with the summary of a loaded package, or "NO
// UPDATE DATA PRESENT!", posts WM_APP_JOBDONE and returns the result
// (kPackageLoaded 5 or kNoUpdateData 6).
JobResult showPackage(const UpdatePackage& pkg, JobContext& job, int verboseLevel);

}  // namespace korvel
