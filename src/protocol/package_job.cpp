#include "protocol/package_job.h"

#include "package/package_text.h"
#include "protocol/job_context.h"

namespace korvel {

int loadPackage(UpdatePackage& pkg, JobContext& job, const std::string& programPath, const std::string& packageFile,
                int verboseLevel) {
    job.clearText();
    const bool ok = loadPackageFiles(pkg, programPath, packageFile);
    if (ok) {
        job.appendText(packageSummary(verboseLevel, pkg));
    } else {
        job.printText("%s", kNoUpdateDataText);
    }
    const int result = ok ? kPackageLoaded : kNoUpdateData;
    job.postJobDone(result);
    return result;
}

}  // namespace korvel
