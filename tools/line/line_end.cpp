/*
 * Turns an end's text into one of five kinds, then opens, watches and closes its descriptor. parse
 * only records what the text names. open creates the pty, the listening socket or the device
 * descriptor, while a TCP connect end opens nothing until maintain dials it. maintain runs every
 * pass and sets connected_ as peers come and go, and fd() exposes the descriptor only while
 * connected_ is set. lost drops a TCP connection so that maintain can accept or dial a new one,
 * and closeAll releases everything except a descriptor given to fromFd.
 */
#include "line_end.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/loopback_listener.h"
#include "common/nonblocking.h"
#include "common/pty_opener.h"
#include "common/raw_tty.h"

namespace korvel::line {

namespace {

// Minimum gap between two connect attempts of a TCP connect end: 500000 µs is half a second.
constexpr uint64_t kReconnectUs = 500000;

// strtol must consume the whole text, so "80x" and an empty string fail. Port 0 passes here, and
// each caller decides whether to allow it.
bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Builds into a local End and copies it to out only on success, so out is untouched on a bad text.
bool End::parse(const std::string& text, End& out, std::string& error) {
    End e;
    if (text == "pty") {
        e.kind_ = Kind::Pty;
    } else if (text.rfind("tcp-listen:", 0) == 0) {
        e.kind_ = Kind::TcpListen;
        // 11 is the length of "tcp-listen:". Port 0 is allowed here and goes to listenLoopback,
        // which writes the bound port back into port_.
        if (!parsePort(text.substr(11), e.port_)) {
            error = "bad port in '" + text + "'";
            return false;
        }
    } else if (text.rfind("tcp:", 0) == 0) {
        e.kind_ = Kind::TcpConnect;
        const std::string rest = text.substr(4);
        // Splitting at the last colon keeps colons in the host: "tcp:::1:9000" gives host "::1"
        // and port 9000. colon 0 means an empty host, and port 0 is refused.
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

// The End never closes this descriptor: closeAll skips the Fd kind.
End End::fromFd(int fd, std::string name) {
    End e;
    e.kind_ = Kind::Fd;
    e.fd_ = fd;
    e.description_ = std::move(name);
    return e;
}

// Path and Fd ends count as connected at once, since no peer appears later.
bool End::open(std::string& error) {
    switch (kind_) {
    case Kind::Pty: {
        // The opener leaves the terminal side closed: the master then reports
        // a hang-up until a program opens the path, which is how the line
        // sees its users come and go.
        tools::Pty pty;
        if (!tools::openPty(pty, tools::RawMode::Line)) {
            error = errnoText("openpty");
            return false;
        }
        path_ = pty.path;
        fd_ = pty.master;
        tools::setNonBlocking(fd_);
        description_ = path_;
        // Anything already at linkPath is removed first so that symlink can succeed when the same
        // link is reused.
        if (!linkPath.empty()) {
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
        // Backlog 1. The bound port is written back into port_, so a requested port 0 is described
        // as the port actually chosen.
        listenFd_ = tools::listenLoopback(port_, 1, &port_);
        if (listenFd_ < 0) {
            error = errnoText("listen on 127.0.0.1:" + std::to_string(port_));
            return false;
        }
        description_ = "listening on 127.0.0.1:" + std::to_string(port_);
        return true;
    }
    case Kind::TcpConnect:
        description_ = "tcp " + host_ + ":" + std::to_string(port_);
        return true;
    case Kind::Path:
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = errnoText("open " + path_);
            return false;
        }
        tools::setRawTty(fd_, tools::RawMode::Line);  // best effort: a path may be no terminal
        connected_ = everConnected_ = true;
        description_ = path_;
        return true;
    case Kind::Fd:
        tools::setNonBlocking(fd_);
        connected_ = everConnected_ = true;
        return true;
    }
    return false;
}

void End::closeAll() {
    // A descriptor from fromFd stays open. The symlink made in open goes away together with the
    // pty.
    if (fd_ >= 0 && kind_ != Kind::Fd) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (kind_ == Kind::Pty && !linkPath.empty()) unlink(linkPath.c_str());
    // With both descriptors reset, a second call closes nothing.
    fd_ = listenFd_ = -1;
    connected_ = false;
}

// Returns early without a peer, so repeated EOFs or errors are handled once. Only TCP descriptors
// are closed. A pty master or device stays open and just reads as absent through fd().
void End::lost() {
    if (!connected_) return;
    connected_ = false;
    if (kind_ == Kind::TcpListen || kind_ == Kind::TcpConnect) {
        close(fd_);
        fd_ = -1;
    }
}

// wantConnection matters only to a connect end, which dials only while it is true.
void End::maintain(uint64_t now, bool wantConnection) {
    switch (kind_) {
    case Kind::Pty: {
        // No events are requested: POLLHUP is reported regardless, and the master shows it while
        // no program holds the terminal side.
        pollfd p{fd_, 0, 0};
        poll(&p, 1, 0);
        const bool someone = !(p.revents & POLLHUP);
        if (someone) everConnected_ = true;
        connected_ = someone;
        return;
    }
    case Kind::TcpListen: {
        // One connection at a time: further clients wait in the backlog until lost() clears
        // connected_.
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
        // The next attempt time is set before trying, so a failed lookup or connect waits half a
        // second instead of retrying every pass.
        if (connected_ || !wantConnection || now < nextConnectUs_) return;
        nextConnectUs_ = now + kReconnectUs;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &list) != 0) return;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            // The socket stays blocking while connecting, so each attempt finishes or fails before
            // maintain returns. Only a connected socket is made non-blocking.
            const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                tools::setNonBlocking(fd);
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

}  // namespace korvel::line
