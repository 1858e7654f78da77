/*
 * Runs the load-package job: loadPackage fills pkg from files and hands it to showPackage, which
 * rewrites the screen text and posts the result to the main window.
 */
#include "protocol/package_job.h"

#include "package/package_text.h"

namespace korvel {

JobResult loadPackage(UpdatePackage& pkg, JobContext& job, const std::string& programPath,
                      const std::string& packageFile, int verboseLevel) {
    job.clearText();
    // A failed load leaves pkg.loaded false, whatever it held before.
    loadPackageFiles(pkg, programPath, packageFile);
    return showPackage(pkg, job, verboseLevel);
}

JobResult showPackage(const UpdatePackage& pkg, JobContext& job, int verboseLevel) {
    job.clearText();
    if (pkg.loaded) {
        job.appendText(packageSummary(verboseLevel, pkg));
    } else {
        job.printText("%s", kNoUpdateDataText);
    }
    // Both the posted code and the returned value come from pkg.loaded alone.
    const JobResult result = pkg.loaded ? kPackageLoaded : kNoUpdateData;
    job.postJobDone(result);
    return result;
}

}  // namespace korvel
