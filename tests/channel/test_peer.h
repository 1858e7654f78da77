// The far side of a link, for the channel tests: a loopback TCP server, and
// the other end of a serial line (a pty master on POSIX; under Wine a TCP
// connection to the socat that holds the pty behind a mapped COM port).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
#else
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/loopback_listener.h"
#include "common/pty_opener.h"
using socket_t = int;
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testpeer {

#ifdef _WIN32
constexpr socket_t kNoSocket = INVALID_SOCKET;
inline void closeSock(socket_t s) { closesocket(s); }
inline void netStart() {
    static bool done = false;
    if (!done) {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
        done = true;
    }
}
#else
constexpr socket_t kNoSocket = -1;
inline void closeSock(socket_t s) { ::close(s); }
inline void netStart() {}
#endif

// Waits until s is readable; false on time-out.
inline bool readable(socket_t s, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

inline bool sendAll(socket_t s, const uint8_t* p, size_t n) {
    while (n > 0) {
        const int r = ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads until n bytes came or timeoutMs passed without progress.
inline std::vector<uint8_t> recvUpTo(socket_t s, size_t n, int timeoutMs) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < n && readable(s, timeoutMs)) {
        const size_t want = std::min(sizeof buf, n - out.size());
        const int r = ::recv(s, reinterpret_cast<char*>(buf), static_cast<int>(want), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// A one-connection loopback server on an ephemeral port.
class TcpServer {
public:
    TcpServer() {
#ifdef _WIN32
        netStart();
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
#else
        int port = 0;
        listener_ = korvel::tools::listenLoopback(0, 4, &port);
        port_ = static_cast<uint16_t>(port);
#endif
    }
    ~TcpServer() {
        closeClient();
        closeSock(listener_);
    }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // True when a connection is waiting or was taken.
    bool accept(int timeoutMs = 3000) {
        if (client_ != kNoSocket) return true;
        if (!readable(listener_, timeoutMs)) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        return client_ != kNoSocket;
    }
    bool send(const std::vector<uint8_t>& b) { return sendAll(client_, b.data(), b.size()); }
    std::vector<uint8_t> recv(size_t n, int timeoutMs = 3000) { return recvUpTo(client_, n, timeoutMs); }
    void closeClient() {
        if (client_ != kNoSocket) closeSock(client_);
        client_ = kNoSocket;
    }

private:
    socket_t listener_ = kNoSocket;
    socket_t client_ = kNoSocket;
    uint16_t port_ = 0;
};

// The other end of a serial line the channel can open by name.
class LinePeer {
public:
    LinePeer() {
#ifdef _WIN32
        // Set by run_wine_serial.sh: a COM port mapped to a pty whose other
        // side socat offers as a TCP port.
        const char* com = std::getenv("KORVEL_TEST_COM");
        const char* peer = std::getenv("KORVEL_TEST_COM_PEER");
        if (!com || !peer) return;
        netStart();
        sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(peer)));
        if (::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closeSock(sock_);
            sock_ = kNoSocket;
            return;
        }
        name_ = com;
#else
        // The terminal side is reopened by name by the channel; the master
        // keeps the pty alive.
        korvel::tools::Pty pty;
        if (!korvel::tools::openPty(pty)) return;
        korvel::tools::setRawTty(pty.master, korvel::tools::RawMode::Bytes);
        master_ = pty.master;
        name_ = pty.path;
#endif
    }
    ~LinePeer() { hangUp(); }
    bool ok() const { return !name_.empty(); }
    const std::string& portName() const { return name_; }
    bool canHangUp() const {
#ifdef _WIN32
        return false;
#else
        return true;
#endif
    }

    bool write(const std::vector<uint8_t>& b) {
#ifdef _WIN32
        return sendAll(sock_, b.data(), b.size());
#else
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t r = ::write(master_, b.data() + done, b.size() - done);
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
#endif
    }

    std::vector<uint8_t> read(size_t n, int timeoutMs = 3000) {
#ifdef _WIN32
        return recvUpTo(sock_, n, timeoutMs);
#else
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
#endif
    }

    // Drops whatever earlier cases left on the line.
    void drain() {
        while (!read(65536, 50).empty()) {
        }
    }

    void hangUp() {
#ifdef _WIN32
        if (sock_ != kNoSocket) closeSock(sock_);
        sock_ = kNoSocket;
#else
        if (master_ >= 0) ::close(master_);
        master_ = -1;
#endif
    }

private:
    std::string name_;
#ifdef _WIN32
    socket_t sock_ = kNoSocket;
#else
    int master_ = -1;
#endif
};

}  // namespace testpeer
