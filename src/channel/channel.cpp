/*
 * Two I/O threads, transmit and receive, each run the same ioThreadMain frame: they idle while the
 * link is closed or woken, and run an active pass while it is open. Callers put bytes into the
 * transmit ring through sendBytes and take them from the receive ring through readByte, while the
 * threads move bytes between the rings and the serial port or TCP socket. Threads and callers
 * share isOpen_, which either side clears on failure, and wakeEvent_, which ends every wait; each
 * side's kick event carries queued procedures. startLink opens the port and waits for both loops
 * to start, and stopLink closes the link, waits for both loops to end, then closes the port.
 * Channel counts queued and transmitted bytes to drive txDoneEvent_.
 */
#include "channel/channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channel/clock.h"
#include "channel/link_errors.h"
#include "channel/port_name.h"
#include "channel/thread_exception.h"

namespace korvel {
namespace {

// How long a caller waits for an I/O thread to answer: its idle report in startThread, the kick
// ack in sendBytes, loop entry in awaitLoopEntered, and each side's loop exit in stopLink.
constexpr uint32_t kThreadReplyMs = 3000;
// The slice for polling waits: each queued kick in stopLink, each wait in awaitLoopEntered, and
// sendBytes's sleep on a full ring.
constexpr uint32_t kStopPollMs = 100;

}  // namespace

// ---------------------------------------------------------------- lifecycle

ChannelBase::ChannelBase(Host& host) : ChannelBase(PortIo::create(), host) {}

// Threads start only when the port layer is valid; otherwise threadsEnabled_ stays false,
// startThreads returns false and startLink fails.
ChannelBase::ChannelBase(std::unique_ptr<PortIo> io, Host& host) : host_(host), io_(std::move(io)) {
    if (io_ && io_->valid()) {
        threadsEnabled_.store(true);
        startThreads();
    }
}

ChannelBase::~ChannelBase() {
    // threadsEnabled_ goes false before wake(), so a thread leaving its wait sees it and leaves
    // ioThreadMain, which sets the stoppedEvent awaited below; join with forceEnd covers a thread
    // that does not.
    if (threadsStarted_.load() || tx_.exists || rx_.exists) {
        stopLink();
        threadsEnabled_.store(false);
        wake();
        if (rx_.exists) queueProcedure(rx_, false, rx_.stoppedEvent, 16000);
        if (tx_.exists) queueProcedure(tx_, false, tx_.stoppedEvent, 8000);
        if (rx_.exists && !rx_.thread.join(2000)) rx_.thread.forceEnd(3);
        if (tx_.exists && !tx_.thread.join(4000)) tx_.thread.forceEnd(3);
    }
    rx_.alive.store(false);
    tx_.alive.store(false);
    log_.stop();
    if (io_) {
        io_->closeSerial();
        if (io_->hasSocket()) io_->closeSocket();
    }
}

// Channel adds only the byte counters to ChannelBase.
Channel::Channel(Host& host) : ChannelBase(host) {}
Channel::Channel(std::unique_ptr<PortIo> io, Host& host) : ChannelBase(std::move(io), host) {}

// The link is stopped while Channel's overrides of the counting hooks still exist; once this body
// ends, calls made from the base destructor no longer reach them.
Channel::~Channel() { stopLink(); }

std::string ChannelBase::portName() const {
    std::lock_guard<std::mutex> g(nameLock_);
    return portName_;
}

ChannelBase::OpenFailure ChannelBase::lastOpenFailure() const {
    std::lock_guard<std::mutex> g(nameLock_);
    return openFailure_;
}

void ChannelBase::wake() {
    // Interrupting both OS waits makes a thread blocked in a port call return Interrupted and look
    // at wakeEvent_.
    wakeEvent_.set();
    if (io_) {
        io_->interrupt(Waker::Receive);
        io_->interrupt(Waker::Transmit);
    }
}

// A set wakeEvent_ counts as closed because it marks a stop under way.
bool ChannelBase::linkOpen() const { return isOpen_.load() && !wakeEvent_.isSet(); }

// ---------------------------------------------------------------- rings and counters

void ChannelBase::emptyTxRing() {
    // Under txRingLock_, the lock sendBytes holds while it writes at head.
    LockGuard g(txRingLock_);
    txRing_.clear();
}

void ChannelBase::emptyRxRing() {
    LockGuard g(rxRingLock_);
    rxRing_.clear();
    // Resets rxDataEvent_ so that no waiter wakes for bytes that are gone.
    receiveEmptyCheck();
}

void ChannelBase::resetBuffers() {
    emptyTxRing();
    emptyRxRing();
}

void Channel::resetBuffers() {
    {
        // Counters are zeroed under the lock that onBytesQueued and onBytesTransmitted take;
        // txDoneEvent_ is set last because nothing is pending any more.
        std::lock_guard<std::mutex> g(countLock_);
        transmittedTotal_.store(0);
        pendingTxBytes_.store(0);
    }
    ChannelBase::resetBuffers();
    txDoneEvent_.set();
}

void Channel::onBytesQueued(int32_t count) {
    if (!isOpen()) return;
    // Reset and add under one lock with the transmit side's test-and-set, so
    // that a write finishing at this moment cannot leave txDoneEvent set
    // while new bytes are pending.
    std::lock_guard<std::mutex> g(countLock_);
    txDoneEvent_.reset();
    pendingTxBytes_.fetch_add(count);
}

void Channel::onBytesTransmitted(int32_t count) {
    std::lock_guard<std::mutex> g(countLock_);
    transmittedTotal_.fetch_add(count);
    // fetch_sub returns the old value, so this tests the new one: pending 5, count 3 leaves 2;
    // pending 2, count 3 gives -1, which is clamped to 0 and sets done, so more bytes written than
    // queued (as after a reset) never leave a negative count.
    if (pendingTxBytes_.fetch_sub(count) - count <= 0) {
        pendingTxBytes_.store(0);
        txDoneEvent_.set();
    }
}

void ChannelBase::signalReceived() {
    // The flag test outside the lock skips the lock on every read once signalled; under the lock,
    // flag and event change together against receiveEmptyCheck.
    if (!rxSignalled_.load()) {
        LockGuard g(rxSignalLock_);
        rxSignalled_.store(true);
        rxDataEvent_.set();
    }
}

// Returns true and resets rxDataEvent_ only when the ring is empty. The flag is cleared before the
// lock, so any signalReceived after that sets it again; the recheck under the lock and the final
// flag test keep the event set whenever bytes may have come in meanwhile.
bool ChannelBase::receiveEmptyCheck() {
    if (rxRing_.hasUnread()) return false;
    rxSignalled_.store(false);
    LockGuard g(rxSignalLock_);
    if (rxRing_.hasUnread()) return false;
    rxDataEvent_.reset();
    if (rxSignalled_.load()) rxDataEvent_.set();
    return true;
}

// ---------------------------------------------------------------- queued procedures

bool ChannelBase::queueProcedure(IoSide& side, bool kick, Event& ack, uint32_t timeoutMs) {
    // Returns false without signalling when the thread never started or has ended. kick true asks
    // for kickProcedure; false only interrupts the thread so it re-reads its state. The result is
    // whether ack was set in time; timeout 0 only tests it.
    LockGuard g(threadControlLock_);
    if (!side.exists || !side.thread.running()) return false;
    if (kick) side.kickProcedure.store(true);
    side.kick.set();
    io_->interrupt(side.waker);
    return ack.wait(timeoutMs);
}

bool ChannelBase::runQueued(IoSide& side) {
    // The kick event resets itself, so one wait(0) consumes one kick; the exchange runs
    // kickProcedure once however many kicks asked for it.
    if (!side.kick.wait(0)) return false;
    if (side.kickProcedure.exchange(false)) kickProcedure();
    return true;
}

ChannelBase::WaitEnd ChannelBase::alertableWait(IoSide& side, Event& ev, uint32_t ms) {
    // Queued procedures run first, as on entering an alertable wait.
    if (runQueued(side)) return WaitEnd::Procedure;
    // waitForEither gives 0 for ev, 1 for the kick and anything else for a timeout.
    const int r = waitForEither(ev, side.kick, ms);
    if (r == 0) return WaitEnd::Event;
    if (r == 1) {
        if (side.kickProcedure.exchange(false)) kickProcedure();
        return WaitEnd::Procedure;
    }
    return WaitEnd::Timeout;
}

void ChannelBase::alertableSleep(IoSide& side, uint32_t ms) {
    // Sleeps ms, but a kick ends the sleep early and runs its procedure.
    if (runQueued(side)) return;
    if (side.kick.wait(ms) && side.kickProcedure.exchange(false)) kickProcedure();
}

void ChannelBase::kickProcedure() {
    // The ack comes first so the caller's wait ends at once; the serial port is purged only when
    // the transmit loop is not running, and with the loop running the kick only makes it look at
    // the ring again.
    kickAckEvent_.set();
    if (!tx_.loopActive.load() && io_->serialOpen()) purgeAndSettle();
}

bool ChannelBase::startThreads() {
    LockGuard g(threadControlLock_);
    // Calling again is harmless. If the receive thread fails to start, the transmit thread keeps
    // running and threadsStarted_ stays false; a retry reuses it because its exists flag is set.
    if (threadsStarted_.load()) return true;
    if (!threadsEnabled_.load()) return false;
    // The receive thread only once the transmit thread has reported idle.
    if (!startThread(tx_) || !startThread(rx_)) return false;
    threadsStarted_.store(true);
    return true;
}

bool ChannelBase::startThread(IoSide& side) {
    // exists is set only after a successful start, so a retry never starts a second thread; the
    // idle wait runs on every call.
    if (!side.exists) {
        if (!side.thread.start([this, &side] { return ioThreadMain(side); }, Thread::Priority::AboveNormal))
            return false;
        side.exists = true;
    }
    return side.idleEvent.wait(kThreadReplyMs);
}

// ---------------------------------------------------------------- the I/O threads

int32_t ChannelBase::ioThreadMain(IoSide& side) {
    // stoppedEvent starts set and is reset here, so the destructor waits for this thread's own
    // exit.
    side.stoppedEvent.reset();
    side.alive.store(true);
    while (threadsEnabled_.load()) {
        // Idle while the link is closed, and while wakeEvent is set: the
        // link is being stopped (or was told to stop) and nothing may move.
        while (!linkOpen()) {
            // stopLink waits on idleEvent to learn that this side has left its active loop.
            side.idleEvent.set();
            if (side.idlePass) (this->*side.idlePass)();
            if (alertableWait(side, wakeEvent_, kInfinite) != WaitEnd::Procedure) {
                if (!threadsEnabled_.load()) break;
                // wakeEvent_ resets only by hand, so while it stays set with the link closed the
                // wait above returns at once; the 25 ms sleep keeps that from spinning.
                if (!linkOpen()) alertableSleep(side, 25);
            }
            if (!threadsEnabled_.load()) break;
        }
        side.idleEvent.reset();
        // A link marked open with neither a serial port nor a connected socket is marked closed,
        // which skips the active loop and returns to idle.
        if (threadsEnabled_.load() && !io_->serialOpen() && socketState_.load() != SocketState::Connected)
            isOpen_.store(false);
        // Published before the loop so stopLink and kickProcedure see this side as busy.
        side.loopActive.store(threadsEnabled_.load() && isOpen_.load());
        while (threadsEnabled_.load() && isOpen_.load()) {
            side.activeEvent.set();
            // enteredEvent tells startLink that the loop has been entered; a pass returning false
            // goes back to idle.
            side.enteredEvent.set();
            if (!(this->*side.activePass)()) break;
        }
        side.activeEvent.reset();
        side.loopActive.store(false);
    }
    side.idleEvent.reset();
    side.activeEvent.reset();
    side.alive.store(false);
    side.stoppedEvent.set();
    return 0;
}

void ChannelBase::purgeAndSettle() {
    io_->purge(false);
    settleDelay();
}

void ChannelBase::shutdownIfConnected() {
    SocketState connected = SocketState::Connected;
    // The compare-exchange lets only one of the threads, stopLink and closePort shut the socket
    // down.
    if (socketState_.compare_exchange_strong(connected, SocketState::ShutDown)) io_->shutdownSocket();
}

// ---------------------------------------------------------------- transmit thread

void ChannelBase::transmitIdlePass() {
    // Nothing queued while the link is closed goes out when it opens again.
    emptyTxRing();
    txDoneEvent_.set();
}

bool ChannelBase::transmitActivePass() {
    // False means the link was woken; the ring is then not written.
    if (!waitForTransmitWork(true)) return false;
    if (io_->serialOpen())
        serialWriteLoop();
    else
        socketWriteLoop();
    return true;
}

bool ChannelBase::waitForTransmitWork(bool ringCheck) {
    // Returns when a kick finds unread bytes (with ringCheck) or when the link is woken, which
    // clears loopActive and shuts the socket down. A kick on an empty ring waits again. If isOpen_
    // goes false the loop ends with loopActive still true; the write loops then do nothing and
    // ioThreadMain's active loop ends on isOpen_.
    while (isOpen_.load()) {
        const WaitEnd w = wakeEvent_.isSet() ? WaitEnd::Event : alertableWait(tx_, wakeEvent_, kInfinite);
        if (w == WaitEnd::Event) {
            tx_.loopActive.store(false);
            shutdownIfConnected();
            break;
        }
        if (w == WaitEnd::Procedure && ringCheck && txRing_.hasUnread()) break;
    }
    return tx_.loopActive.load();
}

void ChannelBase::serialWriteLoop() {
    // Also ends when the link has been closed: a write that failed outright
    // would otherwise be retried until stopLink gives up on this thread.
    while (txRing_.hasUnread() && isOpen_.load()) {
        // The tail is loaded once per chunk; only this thread moves it.
        const uint32_t tail = txRing_.tail();
        uint32_t n = 0;
        uint32_t written = 0;
        bool pending = false;
        IoResult result = IoResult::Done;
        OsError err;
        {
            // portLock_ is held across the write so closePort and openPort cannot close the port
            // under it.
            LockGuard g(portLock_);
            n = chunkAt(tail);
            if (n > 0) {
                result = io_->startWrite(txRing_.at(tail), n, &written, &err);
                if (result == IoResult::Pending) {
                    pending = true;
                    for (;;) {
                        result = io_->awaitWrite(&written, &err);
                        // Interrupted means a kick or wake() cut the wait short: queued procedures
                        // run, and only a set wakeEvent_ abandons the write, leaving the tail
                        // unmoved.
                        if (result != IoResult::Interrupted) break;
                        runQueued(tx_);
                        if (wakeEvent_.isSet()) {
                            tx_.loopActive.store(false);
                            io_->abandonWrite();
                            return;
                        }
                    }
                } else if (result == IoResult::Failed) {
                    // A write that fails at once purges the port and closes the link; with written
                    // 0 the tail stays.
                    purgeAndSettle();
                    isOpen_.store(false);
                    written = 0;
                }
            }
        }
        if (pending && result == IoResult::Failed) {
            written = 0;
            // Reported only while the link is still open, so a write that fails because of a close
            // gives no message.
            if (isOpen_.load()) showCommunicationError(host_, kWriteFailedCode, portName(), err);
        }
        // The min keeps a reported count above the request from moving the tail past the chunk; a
        // count of 0 leaves the same bytes to retry.
        transmitted(tail, std::min(written, n));
    }
}

void ChannelBase::socketWriteLoop() {
    uint32_t n = 0;
    do {
        if (!isOpen_.load()) break;
        const uint32_t tail = txRing_.tail();
        {
            // Here portLock_ guards only the chunk size; the socket write runs outside it.
            LockGuard g(portLock_);
            n = chunkAt(tail);
        }
        if (n == 0) break;
        uint32_t sent = 0;
        OsError err;
        IoResult r = io_->startWrite(txRing_.at(tail), n, &sent, &err);
        while (r == IoResult::Pending) {
            r = io_->awaitWrite(&sent, &err);
            if (r == IoResult::Interrupted) {
                runQueued(tx_);
                // An interrupted wait resumes unless the link is both woken and closed.
                if (wakeEvent_.isSet() && !isOpen_.load()) {
                    io_->abandonWrite();
                    r = IoResult::Failed;
                } else {
                    r = IoResult::Pending;
                }
            }
        }
        // A failed send shuts the socket down, closes the link and drops everything still queued.
        if (r == IoResult::Failed) {
            shutdownIfConnected();
            isOpen_.store(false);
            emptyTxRing();
            break;
        }
        transmitted(tail, std::min(sent, n));
    } while (n != 0);
}

// The next write: the contiguous unread bytes at tail, at most one chunk.
uint32_t ChannelBase::chunkAt(uint32_t tail) {
    // The floor of 1 lets a maximum chunk of 0 still send one byte per write. With 1000 bytes
    // unread and a maximum of 256, 256 go out; with Size 32768, tail 32760 and head 100, only the
    // 8 bytes before the end go out, and the 100 at index 0 follow in the next chunk.
    return std::min(txRing_.unreadAt(tail), std::max(maxTransmitChunk(), 1u));
}

// The end of every write, whatever the link: count bytes written at tail.
void ChannelBase::transmitted(uint32_t tail, uint32_t count) {
    // Logged before the tail moves, since after that sendBytes may overwrite these bytes.
    if (count) log_.traceTransmitted(txRing_.at(tail), count);
    onBytesTransmitted(static_cast<int32_t>(count));
    txRing_.advanceTail(tail, count);
    // txSpaceEvent_ resets itself and wakes a sendBytes sleeping on a full ring.
    if (count) txSpaceEvent_.set();
}

// ---------------------------------------------------------------- receive thread

bool ChannelBase::receiveActivePass() {
    if (io_->hasSocket()) {
        // The socket loop runs until the link ends, having cleared isOpen_ itself; returning true
        // leaves ioThreadMain to see that.
        socketReadLoop();
        return true;
    }
    return serialReceivePass();
}

bool ChannelBase::serialReceivePass() {
    uint32_t events = 0;
    OsError err;
    const IoResult r = io_->waitLineEvent(&events, &err);
    // Tested after the wait because a stop is what interrupts it.
    if (!threadsEnabled_.load() || !isOpen_.load()) return false;
    if (r == IoResult::Interrupted) {
        runQueued(rx_);
        // A kick lets the pass carry on; only a set wakeEvent_ ends the active loop.
        return !wakeEvent_.isSet();
    }
    if (r == IoResult::Failed) {
        purgeAndSettle();
        isOpen_.store(false);
        return false;
    }
    if (events & kEventError) {
        uint32_t word = 0;
        uint32_t queued = 0;
        // Line errors are cleared first, then whatever data is waiting is read.
        io_->clearLineErrors(&word, &queued);
        readAllAvailable();
    }
    if (events & kEventRxChar) readAllAvailable();
    return true;
}

void ChannelBase::readAllAvailable() {
    int emptyReads = 0;
    while (isOpen_.load()) {
        uint32_t head = rxRing_.head();
        // The head is loaded once and stays valid, since only this thread moves it.
        uint32_t space = rxRing_.freeAt(head);
        // A full ring is polled every 1 ms, with kicks run, until the reader frees space or the
        // link closes.
        while (space == 0 && isOpen_.load()) {
            alertableSleep(rx_, 1);
            space = rxRing_.freeAt(head);
        }
        if (space == 0) break;
        uint32_t got = 0;
        OsError err;
        if (!io_->readAvailable(rxRing_.at(head), space, &got, &err)) break;
        if (got == 0) {
            uint32_t word = 0;
            uint32_t queued = 0;
            // clearLineErrors gives the error word and the driver's queued count; both 0 means
            // nothing is waiting.
            io_->clearLineErrors(&word, &queued);
            // A driver that keeps reporting bytes it does not hand out must
            // not hold this thread in a tight loop.
            if ((word == 0 && queued == 0) || ++emptyReads > 100) break;
            continue;
        }
        emptyReads = 0;
        received(head, std::min(got, space));
    }
}

void ChannelBase::socketReadLoop() {
    while (isOpen_.load()) {
        const uint32_t head = rxRing_.head();
        const uint32_t space = rxRing_.freeAt(head);
        // With the ring full, retry every 3 ms and run kicks, rather than read into no space.
        if (space == 0) {
            alertableSleep(rx_, 3);
            continue;
        }
        OsError err;
        const IoResult r = io_->waitSocketData(&err);
        if (r == IoResult::Interrupted) {
            runQueued(rx_);
            if (wakeEvent_.isSet()) break;
            continue;
        }
        if (r == IoResult::Failed) break;
        uint32_t got = 0;
        // A receive of 0 bytes is the peer's close: the link ends.
        if (!io_->receiveSocket(rxRing_.at(head), space, &got, &err) || got == 0) break;
        received(head, std::min(got, space));
    }
    // However the loop ended, the socket is shut down and the link marked closed.
    shutdownIfConnected();
    isOpen_.store(false);
}

// The end of every read, whatever the link: count bytes stored at head.
void ChannelBase::received(uint32_t head, uint32_t count) {
    // Logged before the head moves; readByte cannot see these bytes until then. signalReceived
    // comes after the move, so a woken reader finds them.
    log_.traceReceived(rxRing_.at(head), count);
    rxRing_.advanceHead(head, count);
    signalReceived();
}

// ---------------------------------------------------------------- caller operations

bool ChannelBase::sendBytes(const uint8_t* data, int32_t length) {
    // A closed link takes nothing; a length of 0 or less is accepted as done.
    if (!isOpen_.load()) return false;
    if (length <= 0) return true;
    onBytesQueued(length);
    uint32_t left = static_cast<uint32_t>(length);
    bool copied = false;
    // Copies as much as the contiguous free space at head allows, in several pieces when the ring
    // wraps or fills. From an empty ring at index 0, freeAtHead(0, 0) is 32767, so a 40000-byte
    // send stops after 32767 and kicks the transmit thread.
    while (left > 0 && tx_.alive.load() && isOpen_.load()) {
        uint32_t n = 0;
        {
            LockGuard g(txRingLock_);
            const uint32_t head = txRing_.head();
            n = std::min(txRing_.freeAt(head), left);
            if (n) {
                std::memcpy(txRing_.at(head), data, n);
                txRing_.advanceHead(head, n);
            }
        }
        if (n) {
            data += n;
            left -= n;
            copied = true;
        } else if (copied) {
            queueProcedure(tx_, true, kickAckEvent_, kThreadReplyMs);
            copied = false;
        } else {
            // Ring full and the thread already kicked: sleep until it frees
            // space rather than spin on the indices.
            txSpaceEvent_.wait(kStopPollMs);
        }
    }
    // The final kick starts the write; the result is whether the thread acknowledged it in time.
    return queueProcedure(tx_, true, kickAckEvent_, kThreadReplyMs);
}

bool ChannelBase::sendByte(uint8_t byte) { return sendBytes(&byte, 1); }

// -1 when empty (rxDataEvent_ is then reset), otherwise a value from 0 to 255.
int16_t ChannelBase::readByte() {
    LockGuard g(rxRingLock_);
    if (receiveEmptyCheck()) return -1;
    const uint32_t tail = rxRing_.tail();
    const uint8_t b = *rxRing_.at(tail);
    rxRing_.advanceTail(tail, 1);
    return b;
}

bool ChannelBase::waitSliced(Event& awaited, uint32_t timeoutMs, bool checkLinkAfter) {
    // Waits in slices of at most kSliceMs so the link is checked at least that often: a 1200 ms
    // timeout runs slices of 500, 500 and the rest. checkLinkAfter moves the closed check after a
    // timed-out slice, so an event already set still wins on a closed link. A set wakeEvent_ ends
    // the wait by throwing CThreadExeption(3).
    MillisecondClock clock;
    clock.setDeadline(timeoutMs);
    uint32_t remaining = timeoutMs;
    for (;;) {
        if (!checkLinkAfter && !isOpen_.load()) return false;
        const int r = waitForEither(wakeEvent_, awaited, std::min(remaining, kSliceMs));
        if (r == 0) throw new CThreadExeption(3);
        if (r == 1) return true;
        if (checkLinkAfter && !isOpen_.load()) return false;
        if (timeoutMs != kInfinite) {
            remaining = clock.remainingMs();
            if (remaining == 0) return false;
        }
    }
}

// The link check comes after the slice, so data received before a close can still be waited for.
bool ChannelBase::waitForReceiveData(uint32_t timeoutMs) { return waitSliced(rxDataEvent_, timeoutMs, true); }

bool ChannelBase::waitForTransmitComplete(uint32_t timeoutMs) { return waitSliced(txDoneEvent_, timeoutMs, false); }

void ChannelBase::discardReceived() {
    // For serial, the driver's receive buffer is purged before the ring is dropped.
    if (io_->serialOpen()) io_->purge(true);
    LockGuard g(rxRingLock_);
    rxRing_.dropUnread();
    receiveEmptyCheck();
}

bool ChannelBase::markTransmitIdle() {
    // Declares the transmit side idle without touching the counters.
    txDoneEvent_.set();
    return true;
}

uint32_t ChannelBase::bytesForDuration(uint32_t ms) const {
    if (io_->serialOpen()) {
        // One character is a start bit, the data bits, an optional parity bit and one or two stop
        // bits: 8N1 gives 10 bits, so at 9600 baud 100 ms is 100*9600/10000+1 = 97 bytes.
        const uint32_t bits = 1 + applied_.dataBits + (applied_.parityBit ? 1 : 0) + (applied_.oneStopBit ? 1 : 2);
        return ms * applied_.baud / (bits * 1000) + 1;
    }
    // A socket is reckoned at 38400 baud with 10-bit characters: 100 ms gives 385. The +1 keeps
    // every result above 0.
    return ms * 38400 / 10000 + 1;
}

// ---------------------------------------------------------------- start and stop

bool ChannelBase::startLink() {
    if (!threadsStarted_.load() && !startThreads()) return false;
    // Running loops are stopped before the rings are emptied and the port reopened; a port already
    // opened by configureAndOpen is kept.
    if (rx_.loopActive.load() || tx_.loopActive.load()) stopLink();
    resetBuffers();
    if (!isOpen_.load() && !openPort()) return false;
    // The entered events are reset before isOpen_ is set and wakeEvent_ cleared, the two
    // conditions linkOpen needs, so only a fresh loop entry sets them.
    rx_.enteredEvent.reset();
    tx_.enteredEvent.reset();
    isOpen_.store(true);
    wakeEvent_.reset();
    // A link whose peer has already closed it is started all the same: the
    // job then finds it closed and fails with its outcome, instead of the
    // worker losing its thread to a missed wake-up.
    const bool rxOk = awaitLoopEntered(rx_);
    const bool txOk = awaitLoopEntered(tx_);
    return rxOk && txOk;
}

bool ChannelBase::awaitLoopEntered(IoSide& side) {
    Event& entered = side.enteredEvent;
    // The kick with timeout 0 interrupts the thread's idle wait and tests whether the loop was
    // already entered; polling follows for up to kThreadReplyMs.
    if (queueProcedure(side, false, entered, 0)) return true;
    MillisecondClock clock;
    clock.setDeadline(kThreadReplyMs);
    // A thread that finds the link already closed by the other end never
    // enters its loop: that, too, ends the wait.
    for (uint32_t left = clock.remainingMs(); left > 0; left = clock.remainingMs()) {
        if (entered.wait(std::min<uint32_t>(left, kStopPollMs))) return true;
        if (!isOpen_.load()) return true;
    }
    return entered.isSet();
}

bool ChannelBase::stopLink() {
    // Nothing to stop when neither thread is alive.
    if (!rx_.alive.load() && !tx_.alive.load()) return true;
    isOpen_.store(false);
    wake();
    if (socketState_.load() == SocketState::Connected) {
        // A connected socket gets socketCloseDelayMs_ before shutdown.
        pauseMs(socketCloseDelayMs_.load());
        shutdownIfConnected();
    }
    bool ok = true;
    MillisecondClock deadline;
    // Each side gets its own deadline and is kicked every kStopPollMs until its loop leaves; ok is
    // false if either loop is still active.
    for (IoSide* side : {&rx_, &tx_}) {
        deadline.setDeadline(kThreadReplyMs);
        while (side->loopActive.load() && deadline.remainingMs() > 0)
            queueProcedure(*side, false, side->idleEvent, kStopPollMs);
        if (side->loopActive.load()) ok = false;
    }
    // Cleared so idle threads can wait normally; isOpen_ is false, so they stay idle. A loop still
    // running is woken again.
    wakeEvent_.reset();
    if (rx_.loopActive.load() || tx_.loopActive.load()) wake();
    closePort();
    return ok;
}

void ChannelBase::closePort() {
    {
        // Under portLock_, so no serial write is in progress while the port closes.
        LockGuard g(portLock_);
        if (io_->serialOpen()) purgeAndSettle();
        io_->closeSerial();
        // A socket still marked connected here is shut down too, so that no
        // descriptor outlives the link.
        shutdownIfConnected();
        if (io_->hasSocket()) io_->closeSocket();
        socketState_.store(SocketState::None);
    }
    resetBuffers();
}

// ---------------------------------------------------------------- opening

bool ChannelBase::configureAndOpen(const std::string& portName, uint32_t baudRate, char parity, uint8_t dataBits,
                                   uint8_t stopBits) {
    // portLock_ is recursive, so openPort can take it again inside.
    stopLink();
    LockGuard g(portLock_);
    {
        std::lock_guard<std::mutex> n(nameLock_);
        portName_ = portName;
    }
    baudRate_.store(baudRate);
    parity_ = parity;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    // isOpen_ holds the outcome, so startLink does not reopen the port.
    isOpen_.store(openPort());
    return isOpen_.load();
}

bool ChannelBase::openPort() {
    const std::string name = portName();
    std::string device;
    const bool serial = serialDevicePath(name, &device);
    LockGuard g(portLock_);
    // Any previous serial port or socket is closed before the new one opens.
    if (io_->serialOpen()) io_->closeSerial();
    shutdownIfConnected();
    if (socketState_.load() == SocketState::ShutDown || io_->hasSocket()) {
        io_->closeSocket();
        socketState_.store(SocketState::None);
    }
    const unsigned baud = baudRate_.load();
    bool ok = false;
    {
        std::lock_guard<std::mutex> n(nameLock_);
        openFailure_ = OpenFailure{};
    }
    if (serial) {
        OsError err;
        if (device.empty() || !io_->openSerial(device, &err)) {
            {
                // Kept for the caller: the OS's reason is lost once the open returns.
                std::lock_guard<std::mutex> n(nameLock_);
                openFailure_ = OpenFailure{device, err};
            }
            // Logged with the failure flag set.
            log_.serialOpened(name, dataBits_, parity_, stopBits_, baud, true);
            return false;
        }
        uint32_t word = 0;
        uint32_t queued = 0;
        bool cleared = io_->clearLineErrors(&word, &queued);
        // Errors are cleared again, at most 1000 times, while the error word stays nonzero.
        for (int i = 0; cleared && word != 0 && i < 1000; ++i) cleared = io_->clearLineErrors(&word, &queued);
        settleDelay();
        io_->purge(false);
        resetBuffers();
        log_.serialOpened(name, dataBits_, parity_, stopBits_, baud, false);
        // applied_ keeps the line settings the port took; bytesForDuration reads them.
        ok = io_->configureSerial(LineSettings{baud, parity_, dataBits_, stopBits_}, &applied_, &err);
    } else {
        OsError err;
        uint16_t portNumber = 0;
        if (!io_->createSocket(&err)) {
            showWindowsError(host_, err.code, err.text);
        } else {
            err = OsError{};
            const SocketAddress a = resolveSocketAddress(name.c_str(), &err);
            // A name without a port uses kDefaultTcpPort.
            portNumber = a.port ? a.port : kDefaultTcpPort;
            if (a.ok) ok = io_->connectSocket(a.address, portNumber, &err);
            if (ok) {
                socketState_.store(SocketState::Connected);
            } else {
                io_->closeSocket();
                socketState_.store(SocketState::None);
            }
            log_.socketOpened(name, portNumber, !ok);
            // Only errors with a code are shown; a name that fails to parse leaves err empty.
            if (!ok && err.code != 0) showWindowsError(host_, err.code, err.text);
        }
    }
    resetBuffers();
    // On failure no serial port stays open, whichever kind was tried.
    if (!ok) io_->closeSerial();
    return ok;
}

// A null name is never a serial name.
bool ChannelBase::isSerialPortName(const char* name) { return name && comNameNumber(withoutLabel(name)) >= 0; }

bool ChannelBase::parseSocketAddress(const char* name, std::string* host, uint16_t* port) {
    return name && parseTcpAddress(name, host, port);
}

SocketAddress ChannelBase::resolveSocketAddress(const char* name, OsError* err) {
    SocketAddress a;
    // A name that fails to parse returns ok false with no lookup; without a caller's err, lookup
    // errors go to a local.
    if (!parseSocketAddress(name, &a.host, &a.port)) return a;
    OsError local;
    a.ok = io_->lookupIPv4(a.host, &a.address, err ? err : &local);
    return a;
}

}  // namespace korvel
