// korvel-line: carries bytes between two ends at the pace of a serial line,
// with optional latency, loss and damage, so that the updater and the
// device simulator can meet over something like the real thing.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paced_line.h"

using namespace korvel::line;

namespace {

// The only state the signal handler touches. Line::run checks it before each pass.
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

// Printed whole by --help. The limits it states match the checks below: baud 50..4000000,
// read-ahead at least 1, rates 0..1.
const char* kUsage =
    "usage: korvel-line --a END --b END [options]\n"
    "\n"
    "Carries bytes both ways between end A (the PC's side) and end B (the\n"
    "device's side) at the pace of a serial line: 10 bits per byte (8N1) at\n"
    "the given baud rate, each end read only as fast as the line takes it.\n"
    "\n"
    "Ends:\n"
    "  pty                   create a pseudo-terminal; its path is printed\n"
    "                        (\"A: /dev/pts/N\"); programs open and close it freely\n"
    "  tcp-listen:PORT       accept one connection at a time on 127.0.0.1:PORT\n"
    "                        (0 picks a port; printed as \"listening on ...\")\n"
    "  tcp:HOST:PORT         connect out; reconnects when bytes wait for it\n"
    "  /PATH                 an existing serial device or pty (set raw)\n"
    "\n"
    "Options:\n"
    "  --a END, --b END      the two ends (required)\n"
    "  --link-a PATH         with --a pty: a symlink to the created pty (removed\n"
    "  --link-b PATH         at exit); the same for --b\n"
    "  --baud N              line speed (default 9600)\n"
    "  --latency-ms N        extra delay for every byte (default 0)\n"
    "  --drop-rate P         probability 0..1 that a byte is lost (default 0)\n"
    "  --flip-rate P         probability 0..1 that one bit of a byte flips (default 0)\n"
    "  --seed N              seed for loss and damage (default 1)\n"
    "  --echo-ms N           hand every byte from A back to A, N ms after it has\n"
    "                        crossed the line, as a two-wire line behind an\n"
    "                        adapter with a large FIFO does (0: at once)\n"
    "  --filler-limit N      wake-up filler kept in flight, see below (default 64;\n"
    "                        0 keeps all)\n"
    "  --read-ahead N        bytes taken from an end ahead of the line (default 16,\n"
    "                        about a UART's FIFO); see below\n"
    "  --timeout-s N         end after N seconds (default 0: no limit)\n"
    "  --stay                keep running when both ends have closed\n"
    "  --quiet               no summary at exit\n"
    "  --help                this text\n"
    "\n"
    "Wake-up filler: a pseudo-terminal cannot hold its writer back as a UART\n"
    "does (its output queue always reads empty and it buffers about 10 KB), so\n"
    "a PC flooding its 0x55 wake-up stream would pile up seconds of backlog\n"
    "that a real line never has. On the A to B direction the line therefore\n"
    "keeps at most --filler-limit bytes of 0x55 outside frames waiting for the\n"
    "line (about a UART's worth) and drops the excess. Frame bytes are never\n"
    "touched except by --drop-rate and --flip-rate; end B is read at the\n"
    "line's pace.\n"
    "\n"
    "Read-ahead: a program that ends a transfer often writes its last reply,\n"
    "waits for the output to drain and flushes the terminal before it exits.\n"
    "A pty drains at once, so bytes still waiting for the line are flushed\n"
    "away, which a UART's drain would have sent. A large --read-ahead (e.g.\n"
    "1000000) reads every byte as soon as it is written, which leaves only\n"
    "the moment between the write and the flush; the line still delivers\n"
    "each byte at its pace.\n"
    "\n"
    "The line ends on SIGINT or SIGTERM, at the time limit, or when both ends\n"
    "have closed (not with --stay). Exit status 0, or 2 on bad options or an\n"
    "end that cannot be opened. A summary of what was carried goes to stderr.\n";

// Every option error ends the program with status 2, the same status run returns when an end
// cannot be opened.
int usageError(const std::string& message) {
    std::fprintf(stderr, "korvel-line: %s\n(see korvel-line --help)\n", message.c_str());
    return 2;
}

// errno is cleared first because strtoul sets it only on overflow. The 0xFFFFFFFF check matters
// where unsigned long is 64 bits, so 4294967296 is rejected rather than truncated.
bool parseUnsigned(const char* text, uint32_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The range test is negated as a whole, so a NaN, for which every comparison is false, fails as
// well: "0.05" passes, while "1.5" and "nan" fail.
bool parseRate(const char* text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

}  // namespace

// Parses every option, then both ends, and only then installs handlers and runs the line. The
// summary appears only when run returns 0.
int main(int argc, char** argv) {
    LineOptions options;
    std::string aText, bText, linkA, linkB;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // v is the next argument, if any. need() consumes it by advancing i, so an option given as
        // the last argument is caught before v is used.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&]() {
            if (!v) return false;
            ++i;
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--stay") {
            options.stay = true;
        } else if (a == "--a" || a == "--b" || a == "--link-a" || a == "--link-b") {
            // The chained conditional on the next line picks which string receives v.
            if (!need()) return usageError(a + " needs a value");
            (a == "--a" ? aText : a == "--b" ? bText : a == "--link-a" ? linkA : linkB) = v;
        } else if (a == "--drop-rate" || a == "--flip-rate") {
            // The probability is parsed straight into the matching option field.
            if (!need() || !parseRate(v, a == "--drop-rate" ? options.dropRate : options.flipRate))
                return usageError(a + " needs a probability 0..1");
        } else if (a == "--baud" || a == "--latency-ms" || a == "--seed" || a == "--filler-limit" ||
                   a == "--timeout-s" || a == "--read-ahead" || a == "--echo-ms") {
            uint32_t n = 0;
            // All numeric options share this parse. Each assignment below tests the option name,
            // so only the one named takes effect.
            if (!need() || !parseUnsigned(v, n)) return usageError(a + " needs a number");
            if (a == "--baud") {
                if (n < 50 || n > 4000000) return usageError("--baud must be 50..4000000");
                options.baud = n;
            }
            if (a == "--latency-ms") options.latencyMs = n;
            if (a == "--seed") options.seed = n;
            if (a == "--filler-limit") options.fillerLimit = n;
            if (a == "--timeout-s") options.timeoutS = n;
            if (a == "--read-ahead") {
                // With 0, wantsRead would be false for any direction that does not watch filler,
                // and that end would never be read.
                if (n == 0) return usageError("--read-ahead must be at least 1");
                options.readAhead = n;
            }
            // Naming --echo-ms at all turns echo on. With 0 the byte comes back as soon as it has
            // crossed the line.
            if (a == "--echo-ms") {
                options.echo = true;
                options.echoMs = n;
            }
        } else {
            return usageError("unknown option '" + a + "'");
        }
    }
    if (aText.empty() || bText.empty()) return usageError("both --a and --b are required");
    End endA, endB;
    std::string error;
    // Both ends are parsed before anything is opened, so a bad B leaves no pty or socket behind.
    // error holds the first failure.
    if (!End::parse(aText, endA, error) || !End::parse(bText, endB, error)) return usageError(error);
    // Set after parse, because parse assigns a freshly built End whose linkPath is empty.
    endA.linkPath = linkA;
    endB.linkPath = linkB;

    // sa_flags stays zero. A signal therefore interrupts poll with EINTR, which run treats as an
    // ordinary pass, and the stop flag is checked on the next one.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a vanished peer then fails with EPIPE, which advance treats as a lost end,
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    Line line(endA, endB, options);
    const int status = line.run(stopRequested);
    // Both --quiet and a failed open suppress the summary.
    if (!quiet && status == 0) std::fputs(line.summary().c_str(), stderr);
    return status;
}
