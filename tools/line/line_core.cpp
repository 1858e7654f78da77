/*
 * Joins two ends (a pty, a TCP listener, a TCP client, a device path or a given descriptor) and
 * carries bytes both ways at a set baud rate, with optional latency, random drops and bit flips,
 * an echo of A's bytes back to A, and thinning of 0x55 filler outside frames on the way from A.
 * Each Direction moves bytes through three queues: staged (read, waiting for the wire), flying
 * (sent, each with its due time) and out (due, waiting to be written). Line::run opens both ends,
 * then loops: maintain keeps the ends connected, advance moves each direction along, and poll
 * reads new bytes and sleeps until the next due time. Both ends are closed when the loop stops.
 */
#include "line_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel::line {

namespace {

// "No event": taking the minimum with it keeps any real time.
constexpr uint64_t kNever = UINT64_MAX;
// Longest poll slice: ends without a descriptor (a pty nobody has opened
// yet, a connection to retry) are looked at this often.
constexpr uint64_t kSliceUs = 20000;
// A connecting end tries again at most every half second.
constexpr uint64_t kReconnectUs = 500000;
// What a reconnecting TCP end may hold while it has nobody.
constexpr size_t kHoldForReconnect = 65536;

// Steady clock, so changes of the wall clock do not move due times.
uint64_t nowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Raw bytes, receiver on, modem lines ignored, 9600 Bd; the pace of the bytes comes from Line's
// own timing, not from this setting.
void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
}

// The whole text must be a decimal number from 0 to 65535: "" and "80x" fail, and 0 is allowed
// here (tcp-listen then gets a port the system picks).
bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Prefixes are matched with rfind(..., 0); out is written only when the text parses.
bool End::parse(const std::string& text, End& out, std::string& error) {
    End e;
    if (text == "pty") {
        e.kind_ = Kind::Pty;
    } else if (text.rfind("tcp-listen:", 0) == 0) {
        e.kind_ = Kind::TcpListen;
        // 11 is the length of "tcp-listen:".
        if (!parsePort(text.substr(11), e.port_)) {
            error = "bad port in '" + text + "'";
            return false;
        }
    } else if (text.rfind("tcp:", 0) == 0) {
        e.kind_ = Kind::TcpConnect;
        const std::string rest = text.substr(4);
        // The last colon splits host from port, so colons in the host stay: "tcp:::1:5000" gives
        // host "::1", port 5000; an empty host (colon at 0) or port 0 fails.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || !parsePort(rest.substr(colon + 1), e.port_) || e.port_ == 0) {
            error = "'" + text + "' is not tcp:HOST:PORT";
            return false;
        }
        e.host_ = rest.substr(0, colon);
    } else if (!text.empty() && text[0] == '/') {
        e.kind_ = Kind::Path;
        e.path_ = text;
    } else {
        error = "unknown end '" + text + "' (pty, tcp-listen:PORT, tcp:HOST:PORT or a device path)";
        return false;
    }
    out = e;
    return true;
}

// Wraps an open descriptor; as Kind::Fd it counts as connected once opened and closeAll leaves it
// open.
End End::fromFd(int fd, std::string name) {
    End e;
    e.kind_ = Kind::Fd;
    e.fd_ = fd;
    e.description_ = std::move(name);
    return e;
}

bool End::open(std::string& error) {
    switch (kind_) {
    case Kind::Pty: {
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            error = errnoText("openpty");
            return false;
        }
        makeRaw(slave);
        path_ = ttyname(slave) ? ttyname(slave) : "";
        // Closed again: the master then reports a hang-up until a program
        // opens the path, which is how the line sees its users come and go.
        close(slave);
        fd_ = master;
        setNonBlocking(fd_);
        fcntl(fd_, F_SETFD, FD_CLOEXEC);
        description_ = path_;
        if (!linkPath.empty()) {
            // An old link is removed first, since symlink fails when the name already exists.
            unlink(linkPath.c_str());
            if (symlink(path_.c_str(), linkPath.c_str()) != 0) {
                error = errnoText("symlink " + linkPath);
                return false;
            }
            description_ += " (" + linkPath + ")";
        }
        return true;
    }
    case Kind::TcpListen: {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listenFd_, 1) != 0) {
            error = errnoText("listen on 127.0.0.1:" + std::to_string(port_));
            return false;
        }
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The bound port replaces port_, so "tcp-listen:0" reports the port it got.
        port_ = ntohs(a.sin_port);
        description_ = "listening on 127.0.0.1:" + std::to_string(port_);
        return true;
    }
    // Nothing opens here; maintain connects later, and only when a connection is wanted.
    case Kind::TcpConnect:
        description_ = "tcp " + host_ + ":" + std::to_string(port_);
        return true;
    case Kind::Path:
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = errnoText("open " + path_);
            return false;
        }
        makeRaw(fd_);
        // A device path counts as connected from the start and is never reconnected.
        connected_ = everConnected_ = true;
        description_ = path_;
        return true;
    case Kind::Fd:
        setNonBlocking(fd_);
        connected_ = everConnected_ = true;
        return true;
    }
    return false;
}

void End::closeAll() {
    if (fd_ >= 0 && kind_ != Kind::Fd) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (kind_ == Kind::Pty && !linkPath.empty()) unlink(linkPath.c_str());
    fd_ = listenFd_ = -1;
    connected_ = false;
}

// Closes a TCP socket so maintain can accept or connect again; a pty master or device stays open.
// A second call does nothing.
void End::lost() {
    if (!connected_) return;
    connected_ = false;
    if (kind_ == Kind::TcpListen || kind_ == Kind::TcpConnect) {
        close(fd_);
        fd_ = -1;
    }
}

void End::maintain(uint64_t now, bool wantConnection) {
    switch (kind_) {
    case Kind::Pty: {
        // No events are asked for: POLLHUP is reported anyway while nobody has the terminal side
        // open, and connected_ follows it on each call.
        pollfd p{fd_, 0, 0};
        poll(&p, 1, 0);
        const bool someone = !(p.revents & POLLHUP);
        if (someone) everConnected_ = true;
        connected_ = someone;
        return;
    }
    case Kind::TcpListen: {
        // Accepts only while no client is connected; further clients wait in the backlog.
        if (connected_) return;
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        connected_ = everConnected_ = true;
        return;
    }
    case Kind::TcpConnect: {
        // The next try time is set before trying, so a failed try also waits the half second
        // before the next.
        if (connected_ || !wantConnection || now < nextConnectUs_) return;
        nextConnectUs_ = now + kReconnectUs;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &list) != 0) return;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            // The connect blocks; the socket is made non-blocking only once it is connected.
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setNonBlocking(fd);
                fd_ = fd;
                connected_ = everConnected_ = true;
                break;
            }
            close(fd);
        }
        freeaddrinfo(list);
        return;
    }
    case Kind::Path:
    case Kind::Fd: return;
    }
}

Line::Line(End& a, End& b, const LineOptions& options)
    : a_(a), b_(b), options_(options), byteUs_(10000000ull / std::max<uint32_t>(options.baud, 1)), rng_(options.seed) {
    dirs_[0].from = &a_;
    dirs_[0].to = &b_;
    // Filler is watched only from A to B, and only when a limit is set.
    dirs_[0].watchFiller = options.fillerLimit != 0;
    dirs_[1].from = &b_;
    dirs_[1].to = &a_;
}

bool Line::wantsRead(const Direction& d) const {
    // The PC's side is drained as it comes so that surplus filler can go;
    // everything else is read at the line's pace.
    return d.watchFiller || d.staged.size() < options_.readAhead;
}

void Line::takeIn(Direction& d, const uint8_t* data, size_t n) {
    const uint64_t now = nowUs();
    // After an idle wire the next byte starts now, not at an old free time, which would let a
    // burst through at once.
    if (d.staged.empty() && d.lineFreeUs < now) d.lineFreeUs = now;  // the line was idle
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        bool filler = false;
        if (d.watchFiller) {
            const bool wasInFrame = d.tracker.inFrame();
            d.tracker.push(b);
            // A 0x55 is filler only when the tracker sees no frame before or after it, so one that
            // starts, ends or sits in a frame is kept; with limit 4, a fifth waiting filler byte
            // is dropped.
            filler = b == 0x55 && !wasInFrame && !d.tracker.inFrame();
            if (filler && d.stagedFiller >= options_.fillerLimit) {
                ++d.stats.fillerDropped;
                continue;
            }
        }
        d.staged.push_back({b, filler});
        if (filler) ++d.stagedFiller;
    }
}

void Line::advance(Direction& d, uint64_t now) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // lineFreeUs is when the wire is next free: with byteUs_ 1041, lineFreeUs 0 and now 3000,
    // bytes go at 0, 1041 and 2082, leaving lineFreeUs at 3123.
    while (!d.staged.empty() && d.lineFreeUs <= now) {
        Staged s = d.staged.front();
        d.staged.pop_front();
        if (s.filler) --d.stagedFiller;
        d.lineFreeUs += byteUs_;
        // A dropped byte still used its time on the wire, since lineFreeUs has already moved on.
        if (options_.dropRate > 0 && chance(rng_) < options_.dropRate) {
            ++d.stats.dropped;
            continue;
        }
        if (options_.flipRate > 0 && chance(rng_) < options_.flipRate) {
            // Flips one randomly chosen bit of the byte.
            s.byte = static_cast<uint8_t>(s.byte ^ (1u << (rng_() % 8)));
            ++d.stats.flipped;
        }
        // One FIFO towards each end: nothing overtakes what is already in it.
        const auto due = [](const Direction& into, uint64_t t) {
            return into.flying.empty() ? t : std::max(t, into.flying.back().first);
        };
        // Due once the byte has left the wire plus the latency, but never before the byte ahead of
        // it.
        d.flying.push_back({due(d, d.lineFreeUs + options_.latencyMs * 1000ull), s.byte});
        if (options_.echo && &d == &dirs_[0]) {
            // The PC's own byte comes back on its receive wire, through the
            // same FIFO as the device's answer, so always ahead of it.
            Direction& back = dirs_[1];
            back.flying.push_back({due(back, d.lineFreeUs + options_.echoMs * 1000ull), s.byte});
            ++d.stats.echoed;
        }
    }
    // Due bytes move to out in order.
    while (!d.flying.empty() && d.flying.front().first <= now) {
        d.out.push_back(d.flying.front().second);
        d.flying.pop_front();
    }
    if (d.out.empty()) return;
    const int fd = d.to->fd();
    if (fd < 0) {
        // With no descriptor, bytes are kept only for an end that reconnects, and only up to
        // kHoldForReconnect; past that, all waiting bytes are counted undeliverable and discarded.
        if (!d.to->reconnects() || d.out.size() > kHoldForReconnect) {
            d.stats.undeliverable += d.out.size();
            d.out.clear();
        }
        return;
    }
    // A partial write leaves the rest in out; run then polls that end for POLLOUT.
    const ssize_t n = write(fd, d.out.data(), d.out.size());
    if (n > 0) {
        d.stats.carried += static_cast<uint64_t>(n);
        d.out.erase(d.out.begin(), d.out.begin() + n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        d.to->lost();
    }
}

// The earliest of the wire's free time (when bytes are staged) and the first flying byte's due
// time; kNever when both queues are empty.
uint64_t Line::nextEventUs(const Direction& d) const {
    uint64_t next = kNever;
    if (!d.staged.empty()) next = d.lineFreeUs;
    if (!d.flying.empty()) next = std::min(next, d.flying.front().first);
    return next;
}

int Line::run(const std::atomic<bool>& stop) {
    std::string error;
    // B is not opened when A fails; closeAll skips descriptors still at -1.
    if (!a_.open(error) || !b_.open(error)) {
        std::fprintf(stderr, "korvel-line: %s\n", error.c_str());
        a_.closeAll();
        b_.closeAll();
        return 2;
    }
    std::printf("A: %s\nB: %s\n", a_.description().c_str(), b_.description().c_str());
    // Flushed so a program reading this output sees the pty paths at once.
    std::fflush(stdout);
    // A timeout of 0 means no deadline.
    const uint64_t deadline = options_.timeoutS ? nowUs() + options_.timeoutS * 1000000ull : kNever;
    uint8_t buffer[4096];
    while (!stop.load()) {
        uint64_t now = nowUs();
        if (now >= deadline) break;
        // An end is asked to connect when bytes wait to go to it or when it is not closed().
        a_.maintain(now, !dirs_[1].out.empty() || !a_.closed());
        b_.maintain(now, !dirs_[0].out.empty() || !b_.closed());
        // Without stay, the line ends once both ends are closed().
        if (!options_.stay && a_.closed() && b_.closed()) break;
        for (Direction& d : dirs_) advance(d, now);

        pollfd fds[2];
        End* ends[2] = {&a_, &b_};
        Direction* reading[2] = {&dirs_[0], &dirs_[1]};  // the direction each end feeds
        Direction* writing[2] = {&dirs_[1], &dirs_[0]};  // the direction that feeds each end
        for (int i = 0; i < 2; ++i) {
            // An end with no descriptor has fd -1, which poll skips, leaving revents 0.
            fds[i].fd = ends[i]->fd();
            fds[i].events = static_cast<short>((wantsRead(*reading[i]) ? POLLIN : 0) |
                                               (writing[i]->out.empty() ? 0 : POLLOUT));
            fds[i].revents = 0;
        }
        // Sleeps until the next byte is due, at most kSliceUs, never past the deadline.
        const uint64_t next = std::min({nextEventUs(dirs_[0]), nextEventUs(dirs_[1]), now + kSliceUs, deadline});
        // Rounded up to whole milliseconds so poll does not wake just before the due time and
        // spin: 1500 us gives 2 ms.
        const int timeoutMs = static_cast<int>(next > now ? (next - now + 999) / 1000 : 0);
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "korvel-line: poll: %s\n", std::strerror(errno));
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error also leads to a read, whose 0 or error then marks the end lost.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Direction& d = *reading[i];
            // Checked again because POLLHUP or POLLERR come even when POLLIN was not asked for.
            if (!wantsRead(d)) continue;
            const size_t room =
                d.watchFiller ? sizeof buffer : std::min(sizeof buffer, options_.readAhead - d.staged.size());
            const ssize_t n = read(fds[i].fd, buffer, room);
            if (n > 0) {
                takeIn(d, buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ends[i]->lost();  // EOF, or EIO on a pty whose user has gone
            }
        }
    }
    a_.closeAll();
    b_.closeAll();
    return 0;
}

std::string Line::summary() const {
    char buf[512];
    const DirectionStats& ab = dirs_[0].stats;
    const DirectionStats& ba = dirs_[1].stats;
    // Filler and echo are counted only from A to B, so only that line prints them.
    std::snprintf(buf, sizeof buf,
                  "A->B: %llu carried, %llu filler dropped, %llu lost, %llu flipped, %llu undeliverable, %llu echoed\n"
                  "B->A: %llu carried, %llu lost, %llu flipped, %llu undeliverable\n",
                  static_cast<unsigned long long>(ab.carried), static_cast<unsigned long long>(ab.fillerDropped),
                  static_cast<unsigned long long>(ab.dropped), static_cast<unsigned long long>(ab.flipped),
                  static_cast<unsigned long long>(ab.undeliverable), static_cast<unsigned long long>(ab.echoed),
                  static_cast<unsigned long long>(ba.carried),
                  static_cast<unsigned long long>(ba.dropped), static_cast<unsigned long long>(ba.flipped),
                  static_cast<unsigned long long>(ba.undeliverable));
    return buf;
}

}  // namespace korvel::line
