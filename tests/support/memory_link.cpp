/*
 * Stands in for a serial ByteLink in tests, keeping all bytes in memory behind one mutex. Tests
 * queue incoming bytes with feed or feedFrame, and the code under test drains them through
 * waitForReceiveData and readByte, woken by arrived_. Each send passes through transmit, which
 * logs it, optionally echoes it, and decodes frames for the responder and send hook. The
 * inspection getters return copies taken under the lock.
 */
#include "memory_link.h"

#include <chrono>

#include "channel/thread_exception.h"

namespace korvel::test {

void MemoryLink::feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }

void MemoryLink::feed(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> g(lock_);
        receive_.insert(receive_.end(), data, data + length);
    }
    // Notifying after the lock is released lets a woken waiter take it at once, and all bytes of
    // one call become visible together.
    arrived_.notify_all();
}

void MemoryLink::feedFrame(uint8_t command, const std::vector<uint8_t>& data) {
    // Sized at kMaxStuffedFrame plus two bytes per data byte; only the n bytes buildFrame reports
    // are fed, so the unused tail never reaches the receiver.
    std::vector<uint8_t> buffer(kMaxStuffedFrame + 2 * data.size());
    const size_t n = buildFrame(buffer.data(), buffer.size(), command, data.data(), data.size());
    feed(buffer.data(), n);
}

void MemoryLink::setEcho(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    echo_ = on;
}

void MemoryLink::setFrameResponder(FrameResponder responder) {
    std::lock_guard<std::mutex> g(lock_);
    responder_ = std::move(responder);
}

void MemoryLink::setSendHook(SendHook hook) {
    std::lock_guard<std::mutex> g(lock_);
    sendHook_ = std::move(hook);
}

void MemoryLink::failWaitsWithStop(bool on) {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopWaits_ = on;
    }
    // Wakes blocked waiters so they see the flag and throw without waiting for data or their
    // timeout.
    arrived_.notify_all();
}

std::vector<uint8_t> MemoryLink::sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

std::vector<MemoryLink::Op> MemoryLink::ops() const {
    std::lock_guard<std::mutex> g(lock_);
    return ops_;
}

std::vector<SentFrame> MemoryLink::sentFrames() const {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
}

size_t MemoryLink::pendingReceive() const {
    std::lock_guard<std::mutex> g(lock_);
    return receive_.size();
}

// Resets only the send-side records; queued receive bytes, the transmit total and the decoder's
// partial-frame state are kept.
void MemoryLink::clearSent() {
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
    ops_.clear();
    frames_.clear();
}

// Parity, data bits and stop bits are ignored; the given baud rate replaces the constructor's
// value.
bool MemoryLink::configureAndOpen(const std::string& portName, uint32_t baudRate, char, uint8_t, uint8_t) {
    std::lock_guard<std::mutex> g(lock_);
    portName_ = portName;
    baud_ = baudRate;
    open_ = true;
    return true;
}

void MemoryLink::failStarts(int n) {
    std::lock_guard<std::mutex> g(lock_);
    failedStarts_ = n;
}

bool MemoryLink::startLink() {
    std::lock_guard<std::mutex> g(lock_);
    // Counts down: after failStarts(2), the first two calls return false and the third returns
    // true.
    if (failedStarts_ == 0) return true;
    --failedStarts_;
    return false;
}

bool MemoryLink::stopLink() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = false;
    return true;
}

bool MemoryLink::isOpen() const {
    std::lock_guard<std::mutex> g(lock_);
    return open_;
}

std::string MemoryLink::portName() const {
    std::lock_guard<std::mutex> g(lock_);
    return portName_;
}

void MemoryLink::transmit(const uint8_t* data, size_t length, const char* what) {
    std::vector<SentFrame> decoded;
    FrameResponder responder;
    SendHook hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_.insert(sent_.end(), data, data + length);
        ops_.push_back({what, std::vector<uint8_t>(data, data + length)});
        transmitted_ += static_cast<int32_t>(length);
        if (echo_) receive_.insert(receive_.end(), data, data + length);
        for (size_t i = 0; i < length; ++i) {
            // The decoder keeps its state between calls, so a frame split over several sends is
            // reported once its last byte arrives.
            if (decoder_.push(data[i]) == FrameDecoder::Event::Frame) {
                SentFrame f;
                f.command = decoder_.command();
                f.data.assign(decoder_.data(), decoder_.data() + decoder_.dataSize());
                frames_.push_back(f);
                decoded.push_back(std::move(f));
            }
        }
        // Copied under the lock so a concurrent setter cannot replace them while they run below.
        responder = responder_;
        hook = sendHook_;
    }
    arrived_.notify_all();
    // Outside the lock: both may feed replies.
    if (hook) hook(*this, data, length);
    if (responder) {
        for (const SentFrame& f : decoded) responder(*this, f);
    }
}

bool MemoryLink::sendBytes(const uint8_t* data, int32_t length) {
    // A negative length is refused before anything is logged or counted.
    if (length < 0) return false;
    transmit(data, static_cast<size_t>(length), "send");
    return true;
}

bool MemoryLink::sendByte(uint8_t byte) {
    transmit(&byte, 1, "byte");
    return true;
}

int16_t MemoryLink::readByte() {
    std::lock_guard<std::mutex> g(lock_);
    // -1 marks an empty queue; real bytes come back as 0 to 255, which int16_t keeps apart.
    if (receive_.empty()) return -1;
    const uint8_t b = receive_.front();
    receive_.pop_front();
    return b;
}

bool MemoryLink::waitForReceiveData(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    auto ready = [&] { return !receive_.empty() || stopWaits_; };
    // 0xFFFFFFFF means wait with no timeout.
    if (timeoutMs == 0xFFFFFFFFu) {
        arrived_.wait(g, ready);
    } else {
        arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    }
    // The stop flag wins even when data is waiting, and the exception is thrown as a pointer
    // allocated with new.
    if (stopWaits_) throw new CThreadExeption(3);
    return !receive_.empty();
}

bool MemoryLink::waitForTransmitComplete(uint32_t) {
    std::lock_guard<std::mutex> g(lock_);
    if (stopWaits_) throw new CThreadExeption(3);
    // Sends complete at once, so nothing is awaited; the call is only logged so tests can check
    // its place among sends and discards.
    ops_.push_back({"waitTx", {}});
    return true;
}

void MemoryLink::discardReceived() {
    std::lock_guard<std::mutex> g(lock_);
    receive_.clear();
    ops_.push_back({"discard", {}});
}

int32_t MemoryLink::transmittedTotal() const {
    std::lock_guard<std::mutex> g(lock_);
    return transmitted_;
}

void MemoryLink::resetTransmitTotal() {
    std::lock_guard<std::mutex> g(lock_);
    transmitted_ = 0;
}

}  // namespace korvel::test
