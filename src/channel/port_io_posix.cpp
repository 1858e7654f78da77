// Serial devices through termios and TCP through BSD sockets. Every wait is a
// poll on the descriptor plus the thread's wake pipe, so that stopLink and
// the kick of sendBytes end it at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "channel/clock.h"
#include "channel/port_io.h"
#include "channel/port_name.h"
#include "platform/os_error.h"

namespace korvel {

bool serialDevicePath(const std::string& portName, std::string* path) {
    path->clear();
    if (!portName.empty() && portName[0] == '/') {
        *path = portName;
        return true;
    }
    const int n = comNameNumber(withoutLabel(portName));
    if (n < 0) return false;
    if (isComPortNumber(n)) *path = "/dev/ttyS" + std::to_string(n - 1);
    return true;
}

namespace {

constexpr int kConnectTimeoutMs = 20000;
// A serial write whose output queue does not shrink for this long is counted
// as sent: the driver holds the bytes and nothing here can move them.
constexpr uint32_t kDrainStallMs = 2000;

OsError errnoError(int code) { return OsError{static_cast<uint32_t>(code), osErrorText(static_cast<uint32_t>(code))}; }

void setError(OsError* err, int code) {
    if (err) *err = errnoError(code);
}

speed_t speedFor(uint32_t baud) {
    switch (baud) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return 0;
    }
}

class PosixPortIo final : public PortIo {
public:
    PosixPortIo() {
        for (auto& p : wake_) {
            if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) p[0] = p[1] = -1;
        }
    }
    ~PosixPortIo() override {
        closeSerial();
        closeSocket();
        for (auto& p : wake_) {
            if (p[0] >= 0) ::close(p[0]);
            if (p[1] >= 0) ::close(p[1]);
        }
    }

    bool valid() const override { return wake_[0][0] >= 0 && wake_[1][0] >= 0; }

    void interrupt(Waker who) override {
        const char c = 1;
        // A full pipe already holds a pending interrupt.
        [[maybe_unused]] ssize_t r = ::write(wake_[index(who)][1], &c, 1);
    }

    // ---- serial
    bool serialOpen() const override { return fd_.load() >= 0; }

    bool openSerial(const std::string& devicePath, OsError* err) override {
        closeSerial();
        const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            setError(err, errno);
            return false;
        }
        if (!isatty(fd)) {
            setError(err, ENOTTY);
            ::close(fd);
            return false;
        }
        // No sharing: a second opener of the device is refused. TIOCEXCL
        // does not hold against root, the lock on the open file does; both
        // say "busy" to the second opener.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            setError(err, e);
            return false;
        }
        ioctl(fd, TIOCEXCL);
        hangup_ = false;
        writePhase_ = WritePhase::None;
        fd_.store(fd);
        return true;
    }

    bool clearLineErrors(uint32_t* errorWord, uint32_t* inQueue) override {
        *errorWord = 0;
        *inQueue = 0;
        int n = 0;
        if (ioctl(fd_.load(), FIONREAD, &n) != 0) return false;
        *inQueue = static_cast<uint32_t>(std::max(n, 0));
        return true;
    }

    bool purge(bool receiveOnly) override {
        const int fd = fd_.load();
        return fd >= 0 && tcflush(fd, receiveOnly ? TCIFLUSH : TCIOFLUSH) == 0;
    }

    bool configureSerial(const LineSettings& line, AppliedLine* applied, OsError* err) override {
        const int fd = fd_.load();
        termios t{};
        if (tcgetattr(fd, &t) != 0) {
            setError(err, errno);
            return false;
        }
        const speed_t speed = speedFor(line.baud);
        if (speed == 0 || line.dataBits < 5 || line.dataBits > 8 || (line.stopBits != 1 && line.stopBits != 2)) {
            setError(err, EINVAL);
            return false;
        }
        // Raw 8-bit transfer, no flow control of any kind, reads that return at once.
        cfmakeraw(&t);
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        t.c_cflag &= ~(CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
        t.c_cflag |= CLOCAL | CREAD | HUPCL;
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= sizes[line.dataBits - 5];
        if (line.stopBits == 2) t.c_cflag |= CSTOPB;
        switch (line.parity) {
            case 'N': case 'n': case 0: break;
            case 'E': case 'e': t.c_cflag |= PARENB; break;
            case 'O': case 'o': t.c_cflag |= PARENB | PARODD; break;
            case 'M': case 'm': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case 'S': case 's': t.c_cflag |= PARENB | CMSPAR; break;
            default: setError(err, EINVAL); return false;
        }
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            setError(err, errno);
            return false;
        }
        // DTR and RTS raised and held; a pseudo-terminal has no modem lines.
        int lines = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &lines);
        baud_ = line.baud;
        bitsPerChar_ = 1 + line.dataBits + ((t.c_cflag & PARENB) ? 1 : 0) + line.stopBits;
        applied->baud = line.baud;
        applied->dataBits = line.dataBits;
        applied->parityBit = (t.c_cflag & PARENB) != 0;
        applied->oneStopBit = line.stopBits == 1;
        return true;
    }

    void closeSerial() override {
        const int fd = fd_.exchange(-1);
        // The exclusive mode outlives the descriptor wherever the tty stays
        // in use (a pseudo-terminal whose other side is still open): without
        // this, no one but root could open the port again.
        if (fd >= 0) ioctl(fd, TIOCNXCL);
        if (fd >= 0) ::close(fd);
        writePhase_ = WritePhase::None;
    }

    IoResult waitLineEvent(uint32_t* events, OsError* err) override {
        *events = 0;
        if (hangup_) {
            setError(err, EIO);
            return IoResult::Failed;
        }
        short revents = 0;
        const int r = waitFd(fd_.load(), POLLIN, Waker::Receive, -1, &revents);
        if (r == kInterrupted) return IoResult::Interrupted;
        if (r < 0) {
            setError(err, errno);
            return IoResult::Failed;
        }
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The other side has gone (a pty's master closed, a USB adapter
            // pulled): hand out what is left, then end the link.
            hangup_ = true;
            if (!(revents & POLLIN)) {
                setError(err, EIO);
                return IoResult::Failed;
            }
        }
        *events = kEventRxChar;
        return IoResult::Done;
    }

    bool readAvailable(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) override {
        *got = 0;
        const ssize_t r = ::read(fd_.load(), buffer, n);
        if (r > 0) {
            *got = static_cast<uint32_t>(r);
            return true;
        }
        if (r == 0 || errno == EAGAIN || errno == EINTR) return true;
        setError(err, errno);
        return false;
    }

    // ---- socket
    bool hasSocket() const override { return sock_.load() >= 0; }

    bool createSocket(OsError* err) override {
        closeSocket();
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (s < 0) {
            setError(err, errno);
            return false;
        }
        // Frames go out in pieces of one wake-up chunk; without this, delayed
        // acknowledgements hold each piece back and a block takes many times longer.
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        writePhase_ = WritePhase::None;
        sock_.store(s);
        return true;
    }

    bool lookupIPv4(const std::string& host, uint32_t* address, OsError* err) override {
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
            *address = ntohl(a.s_addr);
            return true;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int r = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (r != 0 || !list) {
            if (err) {
                if (r == EAI_SYSTEM) {
                    *err = errnoError(errno);
                } else {
                    err->code = static_cast<uint32_t>(r < 0 ? -r : r);
                    err->text = gai_strerror(r);
                }
            }
            if (list) freeaddrinfo(list);
            return false;
        }
        *address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(list);
        return true;
    }

    bool connectSocket(uint32_t address, uint16_t port, OsError* err) override {
        const int s = sock_.load();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
        if (errno != EINPROGRESS) {
            setError(err, errno);
            return false;
        }
        // Bounded: an address that never answers must not hold the worker.
        pollfd p{s, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, kConnectTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            setError(err, ETIMEDOUT);
            return false;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        if (r < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            setError(err, soError);
            return false;
        }
        return true;
    }

    void shutdownSocket() override {
        const int s = sock_.load();
        if (s >= 0) ::shutdown(s, SHUT_RDWR);
    }

    void closeSocket() override {
        const int s = sock_.exchange(-1);
        if (s >= 0) ::close(s);
        writePhase_ = WritePhase::None;
    }

    IoResult waitSocketData(OsError* err) override {
        for (;;) {
            short revents = 0;
            const int r = waitFd(sock_.load(), POLLIN, Waker::Receive, -1, &revents);
            if (r == kInterrupted) return IoResult::Interrupted;
            if (r < 0) {
                setError(err, errno);
                return IoResult::Failed;
            }
            uint8_t b;
            const ssize_t n = ::recv(sock_.load(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0) return IoResult::Done;  // data, or the peer's close (read as 0 bytes next)
            if (errno != EAGAIN && errno != EINTR) {
                setError(err, errno);
                return IoResult::Failed;
            }
        }
    }

    bool receiveSocket(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) override {
        *got = 0;
        const ssize_t r = ::recv(sock_.load(), buffer, n, MSG_DONTWAIT);
        if (r >= 0) {
            *got = static_cast<uint32_t>(r);
            return true;
        }
        setError(err, errno);
        return false;
    }

    // ---- writing
    IoResult startWrite(const uint8_t* data, uint32_t n, uint32_t* written, OsError* err) override {
        *written = 0;
        writeData_ = data;
        writeLength_ = n;
        writeDone_ = 0;
        writePhase_ = WritePhase::Handing;
        const bool serial = fd_.load() >= 0;
        const ssize_t r = serial ? ::write(fd_.load(), data, n)
                                 : ::send(sock_.load(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
            writePhase_ = WritePhase::None;
            setError(err, errno);
            return IoResult::Failed;
        }
        writeDone_ = r > 0 ? static_cast<uint32_t>(r) : 0;
        if (!serial && writeDone_ == n) {
            writePhase_ = WritePhase::None;
            *written = n;
            return IoResult::Done;
        }
        return IoResult::Pending;
    }

    IoResult awaitWrite(uint32_t* written, OsError* err) override {
        *written = 0;
        const bool serial = fd_.load() >= 0;
        const int fd = serial ? fd_.load() : sock_.load();
        while (writePhase_ == WritePhase::Handing) {
            if (writeDone_ == writeLength_) {
                if (!serial) break;
                writePhase_ = WritePhase::Draining;
                lastQueue_ = -1;
                lastProgress_ = MillisecondClock();
                break;
            }
            short revents = 0;
            const int r = waitFd(fd, POLLOUT, Waker::Transmit, -1, &revents);
            if (r == kInterrupted) return IoResult::Interrupted;
            if (r < 0 || (revents & (POLLERR | POLLNVAL))) {
                writePhase_ = WritePhase::None;
                setError(err, r < 0 ? errno : EIO);
                return IoResult::Failed;
            }
            const ssize_t n = serial ? ::write(fd, writeData_ + writeDone_, writeLength_ - writeDone_)
                                     : ::send(fd, writeData_ + writeDone_, writeLength_ - writeDone_,
                                              MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                writePhase_ = WritePhase::None;
                setError(err, errno);
                return IoResult::Failed;
            }
            if (n > 0) writeDone_ += static_cast<uint32_t>(n);
        }
        // A tty takes several KB into its buffer at once; the bytes count as
        // sent only once they have left it, as a Windows serial write does.
        while (writePhase_ == WritePhase::Draining) {
            int queued = 0;
            if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
            if (queued != lastQueue_) {
                lastQueue_ = queued;
                lastProgress_ = MillisecondClock();
            } else if (lastProgress_.elapsedMs() > kDrainStallMs) {
                break;
            }
            const int64_t lineMs = static_cast<int64_t>(queued) * bitsPerChar_ * 1000 / std::max(baud_, 1u);
            const int interval = static_cast<int>(std::clamp<int64_t>(lineMs, 2, 50));
            short revents = 0;
            if (waitFd(-1, 0, Waker::Transmit, interval, &revents) == kInterrupted) return IoResult::Interrupted;
        }
        writePhase_ = WritePhase::None;
        *written = writeLength_;
        return IoResult::Done;
    }

    void abandonWrite() override { writePhase_ = WritePhase::None; }

private:
    static constexpr int kInterrupted = 1;

    static int index(Waker w) { return w == Waker::Receive ? 0 : 1; }

    void drainWake(Waker who) {
        char buf[64];
        while (::read(wake_[index(who)][0], buf, sizeof buf) > 0) {
        }
    }

    // Polls fd (may be -1) and the thread's wake pipe. Returns kInterrupted,
    // 0 on time-out, 2 with revents for fd, or -1 on error.
    int waitFd(int fd, short events, Waker who, int timeoutMs, short* revents) {
        pollfd p[2] = {{fd, events, 0}, {wake_[index(who)][0], POLLIN, 0}};
        for (;;) {
            const int r = poll(p, 2, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (p[1].revents) {
                drainWake(who);
                return kInterrupted;
            }
            *revents = p[0].revents;
            return r == 0 ? 0 : 2;
        }
    }

    int wake_[2][2] = {{-1, -1}, {-1, -1}};
    std::atomic<int> fd_{-1};
    std::atomic<int> sock_{-1};
    // Receive thread only.
    bool hangup_ = false;
    // Transmit thread only (and the opener, while the thread is idle).
    const uint8_t* writeData_ = nullptr;
    uint32_t writeLength_ = 0;
    uint32_t writeDone_ = 0;
    enum class WritePhase {
        None,
        Handing,   // handing the bytes to the driver
        Draining,  // waiting for them to leave it
    };
    WritePhase writePhase_ = WritePhase::None;
    int lastQueue_ = -1;
    // Started when the output queue last shrank.
    MillisecondClock lastProgress_;
    uint32_t baud_ = 9600;
    uint32_t bitsPerChar_ = 10;
};

}  // namespace

std::unique_ptr<PortIo> PortIo::create() { return std::make_unique<PosixPortIo>(); }

}  // namespace korvel
