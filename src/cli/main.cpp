// The command-line program: the same options as the Windows program, with
// texts on the terminal instead of message boxes.
#include "app/settings.h"
#include "app/version_info.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Exit codes (sysexits): 64 for a command line that cannot be used.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;

struct Arguments {
    // Arguments beginning with "--": this program's own, never seen by the
    // option parser.
    std::vector<std::string> longOptions;
    // Everything else, in order, for loadSettings.
    std::vector<std::string> rest;
};

Arguments splitArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            args.longOptions.push_back(arg);
        } else {
            args.rest.push_back(arg);
        }
    }
    return args;
}

void printUsage(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void printVersion() {
    korvel::VersionInfo info;
    std::printf("%s\n", korvel::productLine(info).c_str());
}

// Carries out the long options; the program ends after them. Any unknown one
// makes the whole command line unusable.
int runLongOptions(const std::vector<std::string>& options) {
    for (const std::string& option : options) {
        if (option != "--version" && option != "--help") {
            korvel::settings().showUsage();
            return kExitUsage;
        }
    }
    if (options.front() == "--version") {
        printVersion();
    } else {
        std::fputs(korvel::settings().usageText().c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    korvel::setUsageSink(printUsage);
    Arguments args = splitArguments(argc, argv);

    if (!args.longOptions.empty()) {
        return runLongOptions(args.longOptions);
    }
    // Only '-' marks an option here: '/' begins a path.
    if (!korvel::loadSettings(korvel::settings(), args.rest, "-")) {
        return kExitUsage;
    }

    std::printf("korvelupdate: the update engine is not built yet; nothing was done.\n");
    return kExitOk;
}
