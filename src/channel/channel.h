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
#include "channel/link_errors.h"
#include "channel/port_io.h"
#include "channel/traffic_log.h"
#include "platform/host.h"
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

// The socket's life, as the I/O threads and stopLink see it.
enum class SocketState : int32_t {
    None = 0,      // no socket
    ShutDown = 1,  // exists, but shut down or never connected
    Connected = 2,
};

class ChannelBase : public ByteLink {
public:
    static constexpr uint32_t kRxRingSize = 131072;
    static constexpr uint32_t kTxRingSize = 32768;
    static constexpr uint32_t kSliceMs = 500;
    static constexpr uint32_t kDefaultSocketCloseDelayMs = 2000;

    // host: where the channel's message boxes go.
    explicit ChannelBase(Host& host = processHost());
    // With a port layer of the caller's choice (tests wrap the real one).
    explicit ChannelBase(std::unique_ptr<PortIo> io, Host& host = processHost());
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

    // Name and address parsing (the rules are in port_name.h).
    static bool isSerialPortName(const char* name);
    // The text rules alone (no lookup): host text and port, or failure.
    static bool parseSocketAddress(const char* name, std::string* host, uint16_t* port);
    SocketAddress resolveSocketAddress(const char* name, OsError* err = nullptr);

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
    bool receiveLoopActive() const { return rx_.loopActive.load(); }
    bool transmitLoopActive() const { return tx_.loopActive.load(); }
    SocketState socketState() const { return socketState_.load(); }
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
    // One I/O thread with its events and flags. Both threads run the same
    // frame (ioThreadMain); what differs is the work of one idle pass and of
    // one active pass.
    //
    // The kick stands in for a queued procedure call: the caller sets the
    // thread's kick event and interrupts its OS wait; the thread runs the
    // procedure at its next wait.
    struct IoSide {
        IoSide(Waker w, void (ChannelBase::*idle)(), bool (ChannelBase::*active)())
            : waker(w), idlePass(idle), activePass(active) {}
        const Waker waker;
        // Extra work on each pass of the idle loop (may be null).
        void (ChannelBase::*const idlePass)();
        // One pass of the active loop; false leaves the loop.
        bool (ChannelBase::*const activePass)();

        Event kick{Event::Reset::Auto, false};
        std::atomic<bool> kickProcedure{false};
        Thread thread;
        bool exists = false;

        Event idleEvent{Event::Reset::Manual, false};
        Event activeEvent{Event::Reset::Manual, false};
        // Set on entering the active loop and reset only by startLink: a loop
        // that ends at once (a peer that accepts and closes) resets its
        // active event before startLink looks, but not this one.
        Event enteredEvent{Event::Reset::Manual, false};
        Event stoppedEvent{Event::Reset::Manual, true};
        std::atomic<bool> alive{false};
        std::atomic<bool> loopActive{false};
    };
    enum class WaitEnd { Event, Procedure, Timeout };

    bool startThreads();
    bool startThread(IoSide& side);
    bool queueProcedure(IoSide& side, bool kick, Event& ack, uint32_t timeoutMs);
    bool runQueued(IoSide& side);
    WaitEnd alertableWait(IoSide& side, Event& ev, uint32_t ms);
    void alertableSleep(IoSide& side, uint32_t ms);
    void kickProcedure();

    int32_t ioThreadMain(IoSide& side);
    // The transmit side's passes.
    void transmitIdlePass();
    bool transmitActivePass();
    bool waitForTransmitWork(bool ringCheck);
    void serialWriteLoop();
    void socketWriteLoop();
    uint32_t chunkAt(uint32_t tail);
    void transmitted(uint32_t tail, uint32_t count);
    // The receive side's pass.
    bool receiveActivePass();
    bool serialReceivePass();
    void readAllAvailable();
    void socketReadLoop();
    void received(uint32_t head, uint32_t count);

    // Connected to ShutDown, shutting the socket down in both directions; a
    // socket in any other state is left alone.
    void shutdownIfConnected();
    // All four purge actions on the serial port, then the settle pause.
    void purgeAndSettle();
    void signalReceived();
    bool receiveEmptyCheck();
    bool waitSliced(Event& awaited, uint32_t timeoutMs, bool checkLinkAfter);
    bool awaitLoopEntered(IoSide& side);
    void closePort();
    bool linkOpen() const;

    Host& host_;
    Event wakeEvent_{Event::Reset::Manual, false};
    Event rxDataEvent_{Event::Reset::Manual, false};
    std::atomic<bool> rxSignalled_{false};
    RecursiveLock rxSignalLock_;
    Event kickAckEvent_{Event::Reset::Auto, false};
    std::atomic<bool> isOpen_{false};
    std::atomic<bool> threadsEnabled_{false};
    IoSide tx_{Waker::Transmit, &ChannelBase::transmitIdlePass, &ChannelBase::transmitActivePass};
    IoSide rx_{Waker::Receive, nullptr, &ChannelBase::receiveActivePass};
    RecursiveLock portLock_;
    std::atomic<bool> threadsStarted_{false};
    std::atomic<SocketState> socketState_{SocketState::None};
    RecursiveLock threadControlLock_;
    std::unique_ptr<PortIo> io_;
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
    explicit Channel(Host& host = processHost());
    explicit Channel(std::unique_ptr<PortIo> io, Host& host = processHost());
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
