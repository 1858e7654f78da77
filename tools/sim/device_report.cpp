/*
 * Turns one session's counters and per-component results into a pass/fail verdict, a multi-line
 * text summary and a JSON object, and wraps all sessions' objects into one document. The text and
 * JSON are both assembled from bounded printf-style pieces through the local format helper, and
 * both call outcome(), so the verdict they show is the one outcome() computes.
 */
#include "device_report.h"

#include <cstdarg>
#include <cstdio>

#include "device_config.h"

namespace korvel::sim {

namespace {

// JSON literals for the boolean fields, as opposed to the "yes"/"no" wording of the text report.
const char* yesNo(bool b) { return b ? "true" : "false"; }

// The format attribute lets the compiler check each call's arguments against its format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // vsnprintf truncates and always terminates, so each piece is at most 511 characters; a longer
    // piece, such as one with a very long missing-block list, is cut short instead of overflowing.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

}  // namespace

int SessionReport::outcome() const {
    // Any one of these flags or nonzero counters fails the session; gaveUp and linkDropped fail it
    // even if every component verified.
    if (!transferEnded || gaveUp || linkDropped || mismatched != 0 || neverReceived != 0) return 1;
    if (headerMismatches != 0 || protocolErrors != 0) return 1;
    // A session with no wanted components passes here, provided the transfer ended and nothing
    // above failed.
    for (const ComponentResult& c : components) {
        if (!c.verified) return 1;
    }
    return 0;
}

std::string SessionReport::text() const {
    // The first line's verdict calls outcome() again rather than storing it, so it cannot disagree
    // with the exit status.
    std::string s = format("session on %s: %s\n", device.c_str(), outcome() == 0 ? "OK" : "FAILED");
    s += format("  woke up %s, transfer started %s, ended %s%s%s%s%s%s\n", wokeUp ? "yes" : "no",
                transferStarted ? "yes" : "no", transferEnded ? "yes" : "no", relayed ? ", relayed to clock" : "",
                gaveUp ? ", gave up on a block" : "", linkDropped ? ", link dropped (fault)" : "",
                faultInjected ? ", faults injected" : "", peerClosed ? ", closed by the PC" : "");
    s += format("  blocks requested %u, received %u, retried %u, mismatched %u, never received %u\n", requested,
                received, retried, mismatched, neverReceived);
    s += format("  bad frames %u, header mismatches %u, re-identifications %u, protocol errors %u\n", badFrames,
                headerMismatches, reidentifications, protocolErrors);
    // The outside-region line appears only when such requests happened, which normally takes the
    // outside fault.
    if (outsideRequests != 0)
        s += format("  requests outside a region %u, answered with a block %u\n", outsideRequests, outsideAnswered);
    if (components.empty()) s += "  no component wanted\n";
    for (const ComponentResult& c : components) {
        // Columns are padded to 8 and 9 characters; the status reads verified, completed but not
        // verified, or incomplete, in that order of precedence.
        s += format("  %-8s %-9s %s -> %s  %u/%u blocks  %s\n", c.device.c_str(), kindKey(c.kind),
                    versionText(c.oldVersion).c_str(), versionText(c.newVersion).c_str(), c.blocksMatching, c.blocks,
                    c.verified ? "completed, verified" : c.completed ? "completed, NOT verified" : "incomplete");
        if (!c.missing.empty()) s += "           never received intact: " + c.missing + "\n";
    }
    return s;
}

std::string SessionReport::json() const {
    std::string s = "{";
    s += format("\"device\": \"%s\", \"outcome\": %d, ", device.c_str(), outcome());
    s += format("\"requested\": %u, \"received\": %u, \"retried\": %u, \"mismatched\": %u, ", requested, received,
                retried, mismatched);
    s += format("\"never_received\": %u, \"bad_frames\": %u, \"header_mismatches\": %u, ", neverReceived, badFrames,
                headerMismatches);
    s += format("\"reidentifications\": %u, \"protocol_errors\": %u, ", reidentifications, protocolErrors);
    s += format("\"outside_requests\": %u, \"outside_answered\": %u, ", outsideRequests, outsideAnswered);
    s += format("\"woke_up\": %s, \"transfer_started\": %s, \"transfer_ended\": %s, \"relayed\": %s, ", yesNo(wokeUp),
                yesNo(transferStarted), yesNo(transferEnded), yesNo(relayed));
    s += format("\"gave_up\": %s, \"link_dropped\": %s, \"fault_injected\": %s, \"peer_closed\": %s, ",
                yesNo(gaveUp), yesNo(linkDropped), yesNo(faultInjected), yesNo(peerClosed));
    s += "\"components\": [";
    for (size_t i = 0; i < components.size(); ++i) {
        const ComponentResult& c = components[i];
        // The first element gets no leading separator; the kind is written both as its key text
        // and as its number.
        s += format("%s{\"device\": \"%s\", \"component\": \"%s\", \"kind\": %d, \"old\": \"%s\", \"new\": \"%s\", ",
                    i ? ", " : "", c.device.c_str(), kindKey(c.kind), c.kind, versionText(c.oldVersion).c_str(),
                    versionText(c.newVersion).c_str());
        s += format("\"blocks\": %u, \"intact\": %u, \"matching\": %u, \"completed\": %s, \"verified\": %s, ",
                    c.blocks, c.blocksIntact, c.blocksMatching, yesNo(c.completed), yesNo(c.verified));
        s += "\"missing\": \"" + c.missing + "\"}";
    }
    s += "]}";
    return s;
}

std::string reportsJson(const std::vector<SessionReport>& sessions) {
    std::string s = "{\"outcome\": ";
    // An empty run reports outcome 1; otherwise only the last session's outcome is used at the top
    // level, while each session object keeps its own.
    s += sessions.empty() ? "1" : std::to_string(sessions.back().outcome());
    s += ", \"sessions\": [";
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (i) s += ", ";
        s += sessions[i].json();
    }
    s += "]}\n";
    return s;
}

}  // namespace korvel::sim
