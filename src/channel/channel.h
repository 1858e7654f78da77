// The link to the device: a serial port or a TCP socket, with a transmit and
// a receive thread that move bytes between it and two rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/byte_link.h"
#include "channel/byte_ring.h"
#include "channel/port_io.h"
#include "channel/traffic_log.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace korvel {

// The socket address a TCP port name stands for.
struct SocketAddress {
    bool ok = false;
    std::string host;
    uint16_t port = 0;     // 0 when the name gives none
    uint32_t address = 0;  // IPv4, host byte order
};

class ChannelBase : public ByteLink {
public:
    static constexpr uint32_t kRxRingSize = 131072;
    static constexpr uint32_t kTxRingSize = 32768;
    static constexpr uint32_t kSliceMs = 500;
    static constexpr uint32_t kDefaultSocketCloseDelayMs = 2000;
    static constexpr int32_t kWriteFailedCode = 8;

    ChannelBase();
    // With a port layer of the caller's choice (tests wrap the real one).
    explicit ChannelBase(std::unique_ptr<PortIo> io);
    ~ChannelBase() override;
    ChannelBase(const ChannelBase&) = delete;
    ChannelBase& operator=(const ChannelBase&) = delete;

    // ByteLink.
    bool configureAndOpen(const std::string& portName, uint32_t baudRate, char parity, uint8_t dataBits,
                          uint8_t stopBits) override;
    bool startLink() override;
    bool stopLink() override;
    bool isOpen() const override { return isOpen_.load(); }
    std::string portName() const override;
    uint32_t baudRate() const override { return baudRate_.load(); }
    bool sendBytes(const uint8_t* data, int32_t length) override;
    bool sendByte(uint8_t byte) override;
    int16_t readByte() override;
    bool waitForReceiveData(uint32_t timeoutMs) override;
    bool waitForTransmitComplete(uint32_t timeoutMs) override;
    void discardReceived() override;
    bool markTransmitIdle() override;
    uint32_t bytesForDuration(uint32_t ms) const override;

    bool openPort();
    // Why the last serial open failed (code 0: it did not, or the link is a
    // socket), with the device it tried ("" when the name maps to none).
    struct OpenFailure {
        std::string device;
        OsError error;
    };
    OpenFailure lastOpenFailure() const;

    // Name and address parsing.
    static bool isSerialPortName(const char* name);
    // The text rules alone (no lookup): host text and port, or failure.
    static bool parseSocketAddress(const char* name, std::string* host, uint16_t* port);
    SocketAddress resolveSocketAddress(const char* name, OsError* err = nullptr);

    // Message boxes of the channel; both return the code shown.
    static uint32_t showWindowsError(uint32_t code, const std::string& text = std::string());
    int32_t showCommunicationError(int32_t code, const OsError& osError);

    // Traffic log: append to a file, or an open stream (the log owns it).
    bool openLog(const std::string& path) { return log_.open(path); }
    void attachLog(FILE* stream) { log_.attach(stream); }
    void setLogZeroMs(int32_t zeroMs) { log_.setZeroMs(zeroMs); }
    void stopLog() { log_.stop(); }
    TrafficLog& trafficLog() { return log_; }

    // The pause before a connected socket is shut down by stopLink, which
    // lets the last bytes reach the peer. Tests lower it.
    void setSocketCloseDelay(uint32_t ms) { socketCloseDelayMs_.store(ms); }

    // State for tests and diagnostics.
    bool threadsStarted() const { return threadsStarted_.load(); }
    bool receiveLoopActive() const { return rxLoopActive_.load(); }
    bool transmitLoopActive() const { return txLoopActive_.load(); }
    int32_t socketState() const { return socketState_.load(); }
    // Sets wakeEvent: every wait of the callers and the I/O threads ends.
    void wake();

protected:
    virtual void onBytesTransmitted(int32_t count) = 0;
    virtual void onBytesQueued(int32_t count) = 0;
    virtual uint32_t maxTransmitChunk() = 0;
    virtual void resetBuffers();

    void emptyTxRing();
    void emptyRxRing();
    Event txDoneEvent_{Event::Reset::Manual, true};
    // Lets sendBytes sleep while the transmit ring is full.
    Event txSpaceEvent_{Event::Reset::Auto, false};

private:
    // Stand-in for the queued procedure calls of the design: the caller sets
    // the thread's kick event and interrupts its OS wait; the thread runs the
    // procedure at its next wait.
    struct IoThread {
        Event kick{Event::Reset::Auto, false};
        std::atomic<bool> kickProcedure{false};
        Thread thread;
        bool exists = false;
    };
    enum class WaitEnd { Event, Procedure, Timeout };

    bool startThreads();
    bool queueProcedure(IoThread& t, Waker who, bool kick, Event& ack, uint32_t timeoutMs);
    bool runQueued(IoThread& t);
    WaitEnd alertableWait(IoThread& t, Event& ev, uint32_t ms);
    void alertableSleep(IoThread& t, uint32_t ms);
    void kickProcedure();

    int32_t transmitThreadMain();
    int32_t receiveThreadMain();
    bool waitForTransmitWork(bool ringCheck);
    void serialWriteLoop();
    void socketWriteLoop();
    bool serialReceivePass();
    void readAllAvailable();
    void socketReadLoop();
    void endSocket();

    void signalReceived();
    bool receiveEmptyCheck();
    bool waitSliced(Event& awaited, uint32_t timeoutMs, bool checkLinkAfter);
    void closePort();
    bool linkOpen() const;

    Event wakeEvent_{Event::Reset::Manual, false};
    Event rxDataEvent_{Event::Reset::Manual, false};
    std::atomic<bool> rxSignalled_{false};
    RecursiveLock rxSignalLock_;
    Event rxIdleEvent_{Event::Reset::Manual, false};
    Event rxActiveEvent_{Event::Reset::Manual, false};
    Event rxStoppedEvent_{Event::Reset::Manual, true};
    Event txIdleEvent_{Event::Reset::Manual, false};
    Event txActiveEvent_{Event::Reset::Manual, false};
    // Set by each I/O thread on entering its active loop and reset only by
    // startLink: a loop that ends at once (a peer that accepts and closes)
    // resets its active event before startLink looks, but not these.
    bool awaitLoopEntered(IoThread& t, Waker who, Event& entered);
    Event rxEnteredEvent_{Event::Reset::Manual, false};
    Event txEnteredEvent_{Event::Reset::Manual, false};
    Event txStoppedEvent_{Event::Reset::Manual, true};
    Event kickAckEvent_{Event::Reset::Auto, false};
    std::atomic<bool> isOpen_{false};
    std::atomic<bool> threadsEnabled_{false};
    IoThread tx_;
    IoThread rx_;
    RecursiveLock portLock_;
    std::atomic<bool> txThreadAlive_{false};
    std::atomic<bool> rxThreadAlive_{false};
    std::atomic<bool> txLoopActive_{false};
    std::atomic<bool> rxLoopActive_{false};
    std::atomic<bool> threadsStarted_{false};
    std::atomic<int32_t> socketState_{0};
    RecursiveLock threadControlLock_;
    std::unique_ptr<PortIo> io_;
    std::atomic<bool> serialOpen_{false};
    AppliedLine applied_;

    // Head: the receive thread; tail: readByte and discardReceived, under rxRingLock_.
    ByteRing<kRxRingSize> rxRing_;
    RecursiveLock rxRingLock_;
    // Head: sendBytes, under txRingLock_; tail: the transmit thread.
    ByteRing<kTxRingSize> txRing_;
    RecursiveLock txRingLock_;

    mutable std::mutex nameLock_;
    std::string portName_ = "COM1";
    OpenFailure openFailure_;  // guarded by nameLock_
    std::atomic<uint32_t> baudRate_{9600};
    char parity_ = 0;
    uint8_t dataBits_ = 8;
    uint8_t stopBits_ = 0;
    std::atomic<uint32_t> socketCloseDelayMs_{kDefaultSocketCloseDelayMs};

    TrafficLog log_;
};

class Channel final : public ChannelBase {
public:
    Channel();
    explicit Channel(std::unique_ptr<PortIo> io);
    ~Channel() override;

    int32_t transmittedTotal() const override { return transmittedTotal_.load(); }
    void resetTransmitTotal() override { transmittedTotal_.store(0); }
    void setMaxChunk(uint32_t bytes) override { maxChunk_.store(bytes); }
    int32_t pendingTxBytes() const { return pendingTxBytes_.load(); }

protected:
    void onBytesTransmitted(int32_t count) override;
    void onBytesQueued(int32_t count) override;
    uint32_t maxTransmitChunk() override { return maxChunk_.load(); }
    void resetBuffers() override;

private:
    std::mutex countLock_;
    std::atomic<int32_t> transmittedTotal_{0};
    std::atomic<int32_t> pendingTxBytes_{0};
    std::atomic<uint32_t> maxChunk_{kTxRingSize};
};

}  // namespace korvel
