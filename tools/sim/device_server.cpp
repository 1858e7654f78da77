/*
 * Runs the simulated device over a file descriptor and collects one report per session. runServer
 * picks the line, a serial path reopened after each session or a loopback TCP listener accepting
 * one connection at a time, prepares each session's configuration (faults only on the sessions
 * faultEvery picks, installed versions optionally reset), and hands the descriptor to
 * serveSession. serveSession drives a SimSession with a poll loop: tick, drain output, then wait
 * for input, room to write, or the session's next deadline. After each session the report is
 * printed and the JSON file rewritten with every session so far, and the exit status is derived
 * from all collected outcomes.
 */
#include "device_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/clock.h"
#include "common/loopback_listener.h"
#include "common/nonblocking.h"
#include "common/raw_tty.h"
#include "common/tool_clock.h"

namespace korvel::sim {

namespace {

// Longest poll slice, so that stop requests and the run limit are seen soon.
constexpr uint64_t kSliceMs = 100;

// An empty path means no report was asked for and counts as success; otherwise the file is
// truncated and rewritten with every session so far, so it stays a complete JSON document after
// each session.
bool writeReport(const std::string& path, const std::vector<SessionReport>& sessions) {
    if (path.empty()) return true;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "korvel-sim: cannot write report '%s': %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::string text = reportsJson(sessions);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked as well because buffered data is only written out on close, where a write
    // error can first show.
    return std::fclose(f) == 0 && ok;
}

// Records the session, prints its text unless quiet, then rewrites the report; a report write
// failure is printed by writeReport and does not stop the run.
void finishSession(const ServerOptions& options, std::vector<SessionReport>& sessions, const SessionReport& r) {
    sessions.push_back(r);
    if (!options.quiet) {
        std::fputs(r.text().c_str(), stdout);
        std::fflush(stdout);
    }
    writeReport(options.reportPath, sessions);
}

}  // namespace

uint64_t monotonicMs() { return tools::clockMs(); }

// Non-blocking from the start, so opening a terminal without carrier does not hang, and O_NOCTTY
// keeps it from becoming the controlling terminal.
int openSerialRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Best effort: a path that is no terminal (a FIFO, say) still carries bytes.
    tools::setRawTty(fd, tools::RawMode::Line8N1);
    return fd;
}

SessionReport serveSession(int fd, const DeviceConfig& config, const UpdatePackage& package,
                           std::map<int, uint16_t>& installed, const std::atomic<bool>& stop, uint64_t deadlineMs,
                           bool* peerClosed) {
    tools::setNonBlocking(fd);
    SimSession session(config, package, installed);
    std::vector<uint8_t> pending;
    bool closedByPeer = false;
    uint8_t buffer[4096];
    // Each pass lets the session act on time first, then collects its output before deciding to
    // stop, so bytes produced by this tick are queued before the finished check.
    for (;;) {
        const uint64_t now = monotonicMs();
        if (stop.load() || now >= deadlineMs) break;
        session.tick(now);
        session.takeOutput(now, pending);
        // The drop fault ends the session at once, even with output still pending.
        if (session.dropRequested()) break;
        // Finished counts only once every queued byte has been written out, so the last frames
        // reach the peer before the loop ends.
        if (pending.empty() && session.finished(now)) break;

        // The wait is the earliest of the session's next deadline, the run deadline and the 100 ms
        // slice; for example at now 1000 with the session due at 1030 the poll waits 30 ms.
        const uint64_t next = std::min({session.nextDeadline(), deadlineMs, now + kSliceMs});
        // POLLOUT is asked for only while bytes are pending, otherwise a writable descriptor would
        // wake poll at once on every pass.
        pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        // A deadline already reached gives a zero timeout, so poll only checks readiness.
        const int timeout = static_cast<int>(next > now ? next - now : 0);
        const int r = poll(&p, 1, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "korvel-sim: poll: %s\n", std::strerror(errno));
            break;
        }
        if (r == 0) continue;
        // Hang-up and error also lead to a read, so the read result decides whether the peer is
        // gone.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // The receive time is read again after poll, not the now from before the wait.
                session.receive(buffer, static_cast<size_t>(n), monotonicMs());
            } else if (n == 0 || errno == EIO || errno == ECONNRESET) {
                closedByPeer = true;  // EIO: the pseudo-terminal's other side is gone
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "korvel-sim: read: %s\n", std::strerror(errno));
                closedByPeer = true;
                break;
            }
        }
        // Writes can be partial; only the written prefix is removed and the rest waits for the
        // next POLLOUT.
        if ((p.revents & POLLOUT) && !pending.empty()) {
            const ssize_t n = write(fd, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(pending.begin(), pending.begin() + n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                closedByPeer = true;
                break;
            }
        }
    }
    if (peerClosed) *peerClosed = closedByPeer;
    // The report comes from closing the session, whichever way the loop ended.
    return session.close();
}

int runServer(const ServerOptions& options, const DeviceConfig& config, const UpdatePackage& package,
              std::map<int, uint16_t>& installed, const std::atomic<bool>& stop) {
    // One deadline for the whole run; the seconds are widened to 64 bits before multiplying, so
    // large timeouts cannot wrap.
    const uint64_t deadline = options.timeoutS ? monotonicMs() + options.timeoutS * 1000ull : kNever;
    // once takes precedence over sessions; a limit of 0 means sessions are served until stopped or
    // timed out.
    const uint32_t limit = options.once ? 1 : options.sessions;
    std::vector<SessionReport> sessions;
    auto finalStatus = [&] {
        // Without a session limit the run succeeds whatever the sessions' outcomes.
        if (limit == 0) return 0;
        if (sessions.empty()) return 1;
        for (const SessionReport& r : sessions) {
            // A failed session is excused only when faultEvery is set and this session was one it
            // picked; with faultEvery 0 a faulted session still fails the run.
            if (r.outcome() != 0 && !(options.faultEvery != 0 && r.faultInjected)) return 1;
        }
        return 0;
    };
    auto allServed = [&] { return limit != 0 && sessions.size() >= limit; };
    // Snapshot of the starting versions, which resetInstalled restores before each session.
    const std::map<int, uint16_t> initialInstalled = installed;
    const bool anyFault = config.faults.silent || config.faults.corruptEvery || config.faults.dropAfterBlocks ||
                          config.faults.echo || config.faults.requestNothing || config.faults.lateMs ||
                          config.faults.damageLastBlock || config.faults.endWithFF || config.faults.outside;
    // The configuration of the next session: faults only where --fault-every
    // picks it, the installed versions as configured if asked to.
    DeviceConfig sessionConfig = config;
    auto prepareSession = [&] {
        const uint32_t n = static_cast<uint32_t>(sessions.size()) + 1;
        // n is the number the next recorded session will get; with faultEvery 3, sessions 3, 6, 9
        // get the faults, and with faultEvery 0 every session does, as long as any fault is
        // configured.
        const bool faulted = anyFault && (options.faultEvery == 0 || n % options.faultEvery == 0);
        // Unpicked sessions get a default Faults value in place of the configured faults.
        sessionConfig.faults = faulted ? config.faults : Faults{};
        if (options.resetInstalled) installed = initialInstalled;
        return faulted;
    };

    // On a serial line the device is reopened for each session until stopped, the deadline passes
    // or the session limit is reached.
    if (!options.serialPath.empty()) {
        while (!stop.load() && monotonicMs() < deadline) {
            const int fd = openSerialRaw(options.serialPath);
            if (fd < 0) {
                std::fprintf(stderr, "korvel-sim: cannot open '%s': %s\n", options.serialPath.c_str(),
                             std::strerror(errno));
                // Failing to open before any session was recorded is a set-up failure (2); later
                // it ends the run with the status so far.
                return sessions.empty() ? 2 : finalStatus();
            }
            std::printf("serving on %s\n", options.serialPath.c_str());
            std::fflush(stdout);
            bool peerClosed = false;
            const bool faulted = prepareSession();
            SessionReport r = serveSession(fd, sessionConfig, package, installed, stop, deadline, &peerClosed);
            close(fd);
            r.faultInjected = faulted;
            r.peerClosed = peerClosed;
            // A session that never woke up and was not closed by the peer is dropped unrecorded,
            // unless once is set, so its session number and fault choice are used again by the
            // next attempt.
            if (r.wokeUp || peerClosed || options.once) finishSession(options, sessions, r);
            if (allServed()) break;
            // Pauses 200 ms before reopening after the peer closed.
            if (peerClosed) pauseMs(200);  // let whoever held the other side come back
        }
        return finalStatus();
    }

    int port = 0;
    // Backlog of one; port receives the actual port, which matters when 0 asked for a free one.
    const int listener = tools::listenLoopback(options.port, 1, &port);
    if (listener < 0) {
        std::fprintf(stderr, "korvel-sim: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
        return 2;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    if (options.listening) options.listening(port);
    while (!stop.load() && monotonicMs() < deadline) {
        pollfd p{listener, POLLIN, 0};
        const uint64_t now = monotonicMs();
        // Wakes at least every 100 ms so stop and the deadline are checked between connections.
        const int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(kSliceMs, deadline - now)));
        // A timeout, an interrupted poll or an error all go back to the loop's checks.
        if (r <= 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // TCP_NODELAY sends each short frame at once instead of holding it back to merge with
        // later bytes.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const bool faulted = prepareSession();
        bool peerClosed = false;
        SessionReport report = serveSession(fd, sessionConfig, package, installed, stop, deadline, &peerClosed);
        close(fd);
        report.faultInjected = faulted;
        report.peerClosed = peerClosed;
        // Unlike the serial path, every accepted connection is recorded, even one where the device
        // never woke up.
        finishSession(options, sessions, report);
        if (allServed()) break;
    }
    close(listener);
    return finalStatus();
}

}  // namespace korvel::sim
