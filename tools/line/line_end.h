// The two ends a line joins: a pseudo-terminal it creates, a TCP listener
// or connection, an existing device, or an open descriptor. An end finds and
// loses its peer; moving bytes is the line's job.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::line {

class End {
public:
    enum class Kind { Pty, TcpListen, TcpConnect, Path, Fd };

    // "pty", "tcp-listen:PORT", "tcp:HOST:PORT", a device path. False with a
    // message on a bad text.
    static bool parse(const std::string& text, End& out, std::string& error);
    static End fromFd(int fd, std::string name);  // an open stream, e.g. one half of a socket pair

    // Creates ptys, listening sockets and first connections. False with a message.
    bool open(std::string& error);
    void closeAll();
    // Accepts, reconnects and watches a pty's other side; call every pass.
    void maintain(uint64_t nowUs, bool wantConnection);
    // The descriptor to move bytes on, -1 while nobody is on this end.
    int fd() const { return connected_ ? fd_ : -1; }
    // Had a peer once and has none now.
    bool closed() const { return everConnected_ && !connected_; }
    // A TCP end that connects out: bytes for it wait while it reconnects.
    bool reconnects() const { return kind_ == Kind::TcpConnect; }
    void lost();  // the peer went away (EOF, EIO, reset)
    // Printed once after open: the pty path or the TCP port.
    const std::string& description() const { return description_; }
    std::string linkPath;  // symlink to a created pty

private:
    Kind kind_ = Kind::Fd;
    std::string path_;
    std::string host_;
    int port_ = 0;
    int fd_ = -1;        // pty master, connection, or opened device
    int listenFd_ = -1;
    bool connected_ = false;
    bool everConnected_ = false;
    uint64_t nextConnectUs_ = 0;
    std::string description_;
};

}  // namespace korvel::line
