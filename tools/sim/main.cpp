// korvel-sim: a KORVEL device on a TCP port or a serial line, for trying the
// updater without hardware. It wakes up, identifies itself, asks for every
// block of each component it wants, checks each block against the package
// and reports what it got.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device_config.h"
#include "device_package.h"
#include "device_server.h"

using namespace korvel;
using namespace korvel::sim;

namespace {

// Set by the signal handler and read by the server loops; an atomic store is all the handler does.
std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

// Printed by --help; it states the options, defaults and exit statuses that main and runServer
// implement.
const char* kUsage =
    "usage: korvel-sim --package FILE [options]\n"
    "\n"
    "Plays a KORVEL device for the updater: stays silent while it powers up,\n"
    "answers the wake-up stream, replies to identify and state requests, then\n"
    "requests every block of each component whose version differs from the\n"
    "installed one, checks each block against the package byte for byte and\n"
    "ends the transfer. A report follows each session.\n"
    "\n"
    "Line (one of):\n"
    "  --port N              listen on 127.0.0.1:N (default 2101); 0 picks a free\n"
    "                        port. Prints \"listening on 127.0.0.1:PORT\".\n"
    "  --serial PATH         use a serial device, e.g. a pseudo-terminal made by\n"
    "                        socat or korvel-line (set raw, 9600 8N1)\n"
    "\n"
    "Device:\n"
    "  --device ROLE         clock (loft clock with BIOS, type 206B; default),\n"
    "                        old-clock (type 1050, program components only,\n"
    "                        asked for in the version-1 form: the TQD program\n"
    "                        by block number alone, the WEX program as kind 1),\n"
    "                        station (club station, type 2098),\n"
    "                        station+clock (club station with a loft clock behind\n"
    "                        it; after CMD_RELAY the line reaches the clock)\n"
    "  --device-type HEX     announce this device type instead (e.g. 2070)\n"
    "  --clock-type HEX      type of the clock behind a station (default 206B)\n"
    "  --pc-version HEX      the PC version the updater announces (its -pc;\n"
    "                        default 0200). Every request is checked against\n"
    "                        what a PC sends; any difference fails the session\n"
    "  --pc-device-type HEX  the device type the updater announces (its -devtyp;\n"
    "                        default 0: 206B for packages of 256 or more blocks,\n"
    "                        else 0000)\n"
    "  --package FILE        the update package: a container file or a program\n"
    "                        file with the package appended (required)\n"
    "  --installed LIST      installed versions, e.g.\n"
    "                        tqd=3.20,wex=3.20,tqd-bios=2.10,wex-bios=2.10,zms=1.05\n"
    "                        (hex major.minor or 0xHHHH); a component not listed\n"
    "                        is not installed and is always wanted\n"
    "  --power-up-ms N       silence after the first byte arrives (default 1500)\n"
    "  --clock-power-up-ms N the same for the clock behind a station (default 1500)\n"
    "  --block-wait-ms N     re-request a block not answered within N ms (default 2500)\n"
    "  --retries N           re-requests of one block before giving up (default 5)\n"
    "  --restart-ms N        a loft clock's restart after each component, deaf to\n"
    "                        the line (default 2000)\n"
    "  --damaged-last MODE   what a loft clock does when the last block of a\n"
    "                        component arrives damaged: again (asks again at\n"
    "                        once; default) or reidentify (restarts, waits to be\n"
    "                        identified, then asks for it again)\n"
    "  --linger-ms N         quiet time after the transfer end that closes a\n"
    "                        session (default 1500)\n"
    "\n"
    "Faults (--fault LIST, comma-separated, may be repeated):\n"
    "  silent                never send anything\n"
    "  corrupt=N             damage the check value of every Nth frame sent\n"
    "  drop=N                close the link after N good blocks\n"
    "  echo                  hand every received byte straight back, as a line\n"
    "                        that echoes. Without -echo the updater then reads\n"
    "                        its own frames. With -echo it purges the echo once\n"
    "                        its transmitter is idle, which on a UART comes after\n"
    "                        the echo; over TCP or a pty the echo can come later\n"
    "                        and still be taken for a reply\n"
    "  nothing               want no component (ends the transfer at once)\n"
    "  damage-last           the first copy of each component's last block\n"
    "                        counts as damaged (see --damaged-last)\n"
    "  late[=MS]             hold every reply back MS ms (default 2000), beyond\n"
    "                        the updater's waits\n"
    "  end-ff                end the transfer with the request byte FF instead\n"
    "                        of the transfer end frame\n"
    "  outside               first ask for a block outside its component's\n"
    "                        region (block 96 of a 96-block package, else block\n"
    "                        32 of the TQD BIOS); the PC must not answer it\n"
    "\n"
    "Run:\n"
    "  --once                serve one session, then exit: status 0 when every\n"
    "                        wanted component completed and verified, else 1\n"
    "  --sessions N          serve N sessions, then exit: status 0 when every one\n"
    "                        completed and verified (not counting the sessions\n"
    "                        --fault-every picks), else 1\n"
    "  --fault-every N       apply the --fault list only to sessions N, 2N, 3N...;\n"
    "                        the others run without faults\n"
    "  --reset-installed     start every session from the --installed versions\n"
    "                        (the device forgets each update), so that repeated\n"
    "                        updates each fetch the same components\n"
    "  --timeout-s N         end the run after N seconds (default 0: no limit)\n"
    "  --report FILE         write the sessions' report as JSON (rewritten after\n"
    "                        each session); each component lists the blocks\n"
    "                        it never received intact (\"missing\": \"0-3,17\",\n"
    "                        0 being the last block asked for)\n"
    "  --quiet               no report text on stdout\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 success (or stopped without --once or --sessions), 1 session\n"
    "failed, 2 bad options or line set-up failure. SIGINT/SIGTERM end the run.\n";

// Accepts only a whole, non-empty number that fits in 32 bits: "12x" fails on the trailing
// character, an out-of-range value fails through errno or the 0xFFFFFFFF check. With base 16
// strtoul also takes an optional 0x prefix, so "206B" and "0x206B" both give 0x206B.
bool parseUnsigned(const char* text, uint32_t& out, int base = 10) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, base);
    // strtoul always sets end, so *end is safe to read here; errno was cleared beforehand so only
    // this call's range error counts.
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Every option error exits with status 2, matching the usage text.
int usageError(const std::string& message) {
    std::fprintf(stderr, "korvel-sim: %s\n(see korvel-sim --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    DeviceConfig config;
    std::string packagePath;
    std::string error;
    // Options are taken in order; an option given twice with a plain value keeps the last one, and
    // the first error stops the program before anything is opened.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument as this option's value; false when the option is last on the
        // line, which each caller turns into a usage error.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        uint32_t n = 0;
        // --help prints and exits with 0 without looking at the remaining arguments.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--once") {
            options.once = true;
        } else if (a == "--quiet") {
            options.quiet = true;
        } else if (a == "--reset-installed") {
            options.resetInstalled = true;
        } else if (a == "--sessions" || a == "--fault-every") {
            // 0 is rejected for both, since the defaults already mean no limit and fault every
            // session.
            if (!value(v) || !parseUnsigned(v, n) || n == 0) return usageError(a + " needs a number above 0");
            (a == "--sessions" ? options.sessions : options.faultEvery) = n;
        } else if (a == "--port") {
            if (!value(v) || !parseUnsigned(v, n) || n > 65535) return usageError("--port needs 0..65535");
            options.port = static_cast<int>(n);
        } else if (a == "--serial") {
            if (!value(v)) return usageError("--serial needs a path");
            options.serialPath = v;
        } else if (a == "--device") {
            if (!value(v) || !parseRole(v, config.role))
                return usageError("--device needs clock, old-clock, station or station+clock");
        } else if (a == "--device-type" || a == "--clock-type" || a == "--pc-version" || a == "--pc-device-type") {
            // Parsed in base 16 and limited to 16 bits; exactly one of the four assignments below
            // matches the option name.
            if (!value(v) || !parseUnsigned(v, n, 16) || n > 0xFFFF) return usageError(a + " needs a hex value");
            if (a == "--device-type") config.deviceType = static_cast<uint16_t>(n);
            if (a == "--clock-type") config.clockType = static_cast<uint16_t>(n);
            if (a == "--pc-version") config.pcVersion = static_cast<uint16_t>(n);
            if (a == "--pc-device-type") config.pcDeviceType = static_cast<uint16_t>(n);
        } else if (a == "--report") {
            if (!value(v)) return usageError("--report needs a file");
            options.reportPath = v;
        } else if (a == "--package") {
            if (!value(v)) return usageError("--package needs a file");
            packagePath = v;
        } else if (a == "--installed") {
            // error carries parseInstalled's own message; when it is empty, as when the value is
            // missing, a generic message is used.
            if (!value(v) || !parseInstalled(v, config.installed, error)) return usageError(error.empty() ? "--installed needs a list" : error);
        } else if (a == "--damaged-last") {
            if (!value(v) || !parseDamagedLast(v, config.damagedLast))
                return usageError("--damaged-last needs again or reidentify");
        } else if (a == "--fault") {
            // Same pattern as --installed, with parseFaults filling error.
            if (!value(v) || !parseFaults(v, config.faults, error)) return usageError(error.empty() ? "--fault needs a list" : error);
        } else if (a == "--power-up-ms" || a == "--clock-power-up-ms" || a == "--block-wait-ms" || a == "--retries" ||
                   a == "--restart-ms" || a == "--linger-ms" || a == "--timeout-s") {
            // All of these are plain decimal numbers with no upper bound beyond 32 bits, and 0 is
            // allowed, which for --timeout-s means no limit.
            if (!value(v) || !parseUnsigned(v, n)) return usageError(a + " needs a number");
            if (a == "--power-up-ms") config.powerUpMs = n;
            if (a == "--clock-power-up-ms") config.clockPowerUpMs = n;
            if (a == "--block-wait-ms") config.blockWaitMs = n;
            if (a == "--retries") config.maxRetries = n;
            if (a == "--linger-ms") config.lingerMs = n;
            if (a == "--restart-ms") config.restartMs = n;
            if (a == "--timeout-s") options.timeoutS = n;
        } else {
            // Any other argument, including a bare word, is an error.
            return usageError("unknown option '" + a + "'");
        }
    }
    // Checked after the loop so the package option may appear anywhere on the line.
    if (packagePath.empty()) return usageError("--package FILE is required");

    auto package = std::make_unique<UpdatePackage>();
    // The package is loaded only after every option parsed, so option errors are reported before
    // any file is touched; a load failure exits with 2.
    if (!loadSimPackage(packagePath, *package, error)) {
        std::fprintf(stderr, "korvel-sim: %s\n", error.c_str());
        return 2;
    }

    // Handlers are installed after loading, so a signal during option parsing or loading still
    // ends the program the default way. With sa_flags zero there is no SA_RESTART, so a signal
    // interrupts poll with EINTR and the loops then see stopRequested.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed connection returns an error that serveSession
    // treats as the peer closing, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // A separate copy that runServer updates as sessions install components, while
    // config.installed keeps the configured versions.
    std::map<int, uint16_t> installed = config.installed;
    return runServer(options, config, *package, installed, stopRequested);
}
