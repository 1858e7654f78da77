// The operating system's side of the channel: one serial device or one TCP
// socket, with waits that a second thread can interrupt. The channel's rings,
// threads and waits sit above this and are written once for every platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvel {

struct OsError {
    uint32_t code = 0;
    std::string text;
};

// Line events, with the serial API's bit values.
inline constexpr uint32_t kEventRxChar = 0x0001;
inline constexpr uint32_t kEventRxFlag = 0x0004;
inline constexpr uint32_t kEventError = 0x0080;

struct LineSettings {
    uint32_t baud = 9600;
    char parity = 'N';
    uint8_t dataBits = 8;
    uint8_t stopBits = 1;
};

// The character frame as the driver applied it (for line-time figures).
struct AppliedLine {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    bool parityBit = false;
    bool oneStopBit = true;
};

enum class IoResult { Done, Pending, Interrupted, Failed };

// Which I/O thread an interrupt is meant for.
enum class Waker { Receive = 0, Transmit = 1 };

// True when the port name takes the serial path; path gets the device to
// open ("" when no device corresponds). Windows: the COM names, opened as
// \\.\<whole name>. POSIX: COMn is /dev/ttyS(n-1) when n names a port (see
// port_name.h; COM0 names none), and any other name beginning with '/' is a
// device path as it stands.
bool serialDevicePath(const std::string& portName, std::string* path);

class PortIo {
public:
    static std::unique_ptr<PortIo> create();
    virtual ~PortIo() = default;

    // False when the wake objects could not be created.
    virtual bool valid() const = 0;
    // Ends the current or the next interruptible wait of that thread.
    virtual void interrupt(Waker who) = 0;

    // Serial device.
    virtual bool serialOpen() const = 0;
    virtual bool openSerial(const std::string& devicePath, OsError* err) = 0;
    // Reads and clears the line's error word; inQueue gets the bytes the driver holds.
    virtual bool clearLineErrors(uint32_t* errorWord, uint32_t* inQueue) = 0;
    // All four purge actions, or only the receive clear.
    virtual bool purge(bool receiveOnly) = 0;
    // Time-outs, event mask, line-control record, in that order; the first failure ends it.
    virtual bool configureSerial(const LineSettings& line, AppliedLine* applied, OsError* err) = 0;
    virtual void closeSerial() = 0;
    // Waits for a line event (receive thread). Done with the event word,
    // Interrupted, or Failed (the line is gone or the wait is broken).
    virtual IoResult waitLineEvent(uint32_t* events, OsError* err) = 0;
    // Takes what the driver holds, at most n bytes; never waits.
    virtual bool readAvailable(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) = 0;

    // TCP socket.
    virtual bool hasSocket() const = 0;
    virtual bool createSocket(OsError* err) = 0;
    // host as dotted-decimal IPv4 or a name to look up; address in host byte order.
    virtual bool lookupIPv4(const std::string& host, uint32_t* address, OsError* err) = 0;
    virtual bool connectSocket(uint32_t address, uint16_t port, OsError* err) = 0;
    virtual void shutdownSocket() = 0;
    virtual void closeSocket() = 0;
    // Waits until data or the peer's close is there (receive thread).
    virtual IoResult waitSocketData(OsError* err) = 0;
    // Takes what is there, at most n bytes; got 0 means the peer has closed.
    virtual bool receiveSocket(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) = 0;

    // Writing, to whichever is open (transmit thread). startWrite gives Done
    // (written at once), Pending or Failed. awaitWrite finishes a pending
    // write: Done, Interrupted (still pending; call again) or Failed.
    // A serial write counts as done once the bytes have left the driver.
    virtual IoResult startWrite(const uint8_t* data, uint32_t n, uint32_t* written, OsError* err) = 0;
    virtual IoResult awaitWrite(uint32_t* written, OsError* err) = 0;
    // Drops a pending write (the link is being stopped).
    virtual void abandonWrite() = 0;
};

}  // namespace korvel
