// Serial ports through the Windows serial API with overlapped I/O, and TCP
// through Winsock. Every wait also watches the thread's wake event, so that
// stopLink and the kick of sendBytes end it at once.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "channel/port_io.h"
#include "channel/port_name.h"
#include "platform/os_error.h"

namespace korvel {

// Checks the part after the label with comNameNumber, which accepts COM0 to COM999. It then
// prefixes the device namespace to the name, so "COM3" becomes "\\.\COM3". Any other name clears
// path and returns false.
bool serialDevicePath(const std::string& portName, std::string* path) {
    path->clear();
    if (comNameNumber(withoutLabel(portName)) < 0) return false;
    *path = "\\\\.\\" + portName;
    return true;
}

namespace {

OsError osError(DWORD code) { return OsError{code, osErrorText(code)}; }
void setError(OsError* err, DWORD code) {
    // err may be null, and then the code is dropped.
    if (err) *err = osError(code);
}

// WSAStartup runs once per process through call_once. Its result is kept, so every later call
// reports the same failure code.
bool startWinsock(OsError* err) {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) setError(err, static_cast<DWORD>(result));
    return result == 0;
}

// Owns a manual-reset event, which stays signalled after completion until the record is armed
// again. arm clears the fields the system fills in and keeps the event, so a record may be reused
// only once its previous operation has ended.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    void arm() {
        HANDLE e = ov.hEvent;
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = e;
        ResetEvent(e);
    }
};

// Keeps one record per kind of operation: serial event wait, serial read, serial write, socket
// peek and socket write. This lets the receive and transmit threads each have operations pending
// at the same time.
class Win32PortIo final : public PortIo {
public:
    Win32PortIo() {
        // These are auto-reset events: one SetEvent ends one wait and then clears itself. Index 0
        // wakes the receive thread and index 1 the transmit thread.
        for (auto& w : wake_) w = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    ~Win32PortIo() override {
        closeSerial();
        closeSocket();
        for (auto& w : wake_)
            if (w) CloseHandle(w);
    }

    // False when any of the seven event creations failed.
    bool valid() const override {
        return wake_[0] && wake_[1] && write_.ov.hEvent && read_.ov.hEvent && event_.ov.hEvent && sockRead_.ov.hEvent &&
               sockWrite_.ov.hEvent;
    }

    // If the thread is not waiting, the event stays set and that thread's next wait returns
    // Interrupted at once.
    void interrupt(Waker who) override { SetEvent(wake_[index(who)]); }

    // ---- serial
    bool serialOpen() const override { return port_.load() != INVALID_HANDLE_VALUE; }

    bool openSerial(const std::string& devicePath, OsError* err) override {
        closeSerial();
        // Share mode 0 opens the port exclusively. FILE_FLAG_OVERLAPPED is what the event-based
        // waits below need.
        HANDLE h = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            setError(err, GetLastError());
            return false;
        }
        // Receive state is per port, so detection of a driver without line events starts fresh at
        // each opening.
        eventPending_ = readPending_ = writePending_ = false;
        fallback_ = hasCarry_ = false;
        abortedWaits_ = 0;
        port_.store(h);
        return true;
    }

    bool clearLineErrors(uint32_t* errorWord, uint32_t* inQueue) override {
        DWORD errors = 0;
        COMSTAT st{};
        const BOOL ok = ClearCommError(port_.load(), &errors, &st);
        *errorWord = errors;
        *inQueue = ok ? st.cbInQue : 0;
        // On failure inQueue is 0 and errorWord keeps whatever ClearCommError left in the
        // zero-initialised word.
        return ok != FALSE;
    }

    bool purge(bool receiveOnly) override {
        const DWORD all = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
        // receiveOnly only discards the input buffer. Otherwise pending reads and writes are also
        // aborted, which is why lineEventDone tolerates one cancelled wait.
        return PurgeComm(port_.load(), receiveOnly ? PURGE_RXCLEAR : all) != FALSE;
    }

    bool configureSerial(const LineSettings& line, AppliedLine* applied, OsError* err) override {
        HANDLE h = port_.load();
        char definition[96];
        // The text is for BuildCommDCBA; for example 9600 baud, 'N', 8 and 1 give "baud=9600
        // parity=N data=8 stop=1".
        std::snprintf(definition, sizeof definition, "baud=%d parity=%c data=%d stop=%d", static_cast<int>(line.baud),
                      line.parity, line.dataBits, line.stopBits);
        // Reads return at once with whatever the driver holds; writes never time out.
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!SetCommTimeouts(h, &timeouts) || !SetCommMask(h, kEventRxChar | kEventRxFlag | kEventError) ||
            !GetCommState(h, &dcb)) {
            setError(err, GetLastError());
            return false;
        }
        // These fields are set first, because BuildCommDCBA only adjusts the members its text
        // names and leaves these in place.
        dcb.fBinary = TRUE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.EofChar = static_cast<char>(0xFE);
        // EvtChar 0xFE is the byte whose arrival the driver reports as its own line event.
        dcb.EvtChar = static_cast<char>(0xFE);
        if (!BuildCommDCBA(definition, &dcb) || !SetCommState(h, &dcb)) {
            setError(err, GetLastError());
            return false;
        }
        // Values are read back from the DCB after SetCommState, so they report what the definition
        // text was parsed into.
        applied->baud = dcb.BaudRate;
        applied->dataBits = dcb.ByteSize;
        applied->parityBit = dcb.Parity != NOPARITY;
        applied->oneStopBit = dcb.StopBits == ONESTOPBIT;
        return true;
    }

    void closeSerial() override {
        // The exchange makes serialOpen false for the other thread before the handle closes, and
        // makes a second call return at once.
        HANDLE h = port_.exchange(INVALID_HANDLE_VALUE);
        if (h == INVALID_HANDLE_VALUE) return;
        // Let every pending operation finish before its record is reused.
        CancelIoEx(h, nullptr);
        DWORD n = 0;
        if (eventPending_) GetOverlappedResult(h, &event_.ov, &n, TRUE);
        if (readPending_) GetOverlappedResult(h, &read_.ov, &n, TRUE);
        if (writePending_) GetOverlappedResult(h, &write_.ov, &n, TRUE);
        eventPending_ = readPending_ = writePending_ = false;
        CloseHandle(h);
    }

    IoResult waitLineEvent(uint32_t* events, OsError* err) override {
        *events = 0;
        HANDLE h = port_.load();
        // Once fallback_ is set, it lasts until the next openSerial.
        if (fallback_) return waitByRead(events, err);
        if (!eventPending_) {
            eventWord_ = 0;
            event_.arm();
            if (WaitCommEvent(h, &eventWord_, &event_.ov)) return lineEventDone(events, ERROR_SUCCESS, err);
            const DWORD e = GetLastError();
            if (e == ERROR_IO_PENDING || e == ERROR_INVALID_PARAMETER)
                eventPending_ = e == ERROR_IO_PENDING;
            else if (e == ERROR_OPERATION_ABORTED)
                return lineEventDone(events, e, err);
            else {
                setError(err, e);
                return IoResult::Failed;
            }
        }
        HANDLE waits[2] = {wake_[0], event_.ov.hEvent};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) return IoResult::Interrupted;
        if (w != WAIT_OBJECT_0 + 1) {
            setError(err, GetLastError());
            return IoResult::Failed;
        }
        DWORD n = 0;
        eventPending_ = false;
        const DWORD e = GetOverlappedResult(h, &event_.ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
        return lineEventDone(events, e, err);
    }

    bool readAvailable(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) override {
        *got = 0;
        uint32_t offset = 0;
        // The carry is the byte waitByRead already took from the driver; it is handed out first.
        // For example, n = 64 with a carry gives buffer[0] = carry and asks the driver for 63.
        if (hasCarry_ && n > 0) {
            buffer[0] = carry_;
            hasCarry_ = false;
            offset = 1;
        }
        HANDLE h = port_.load();
        DWORD want = n - offset;
        if (fallback_) {
            // Such a driver keeps a read pending until bytes arrive, so ask
            // only for what it holds.
            DWORD errors = 0;
            COMSTAT st{};
            // If 10 bytes are queued and 63 are wanted, 10 are asked for. A failed ClearCommError
            // asks for none and returns only the carry.
            want = ClearCommError(h, &errors, &st) ? (st.cbInQue < want ? st.cbInQue : want) : 0;
        }
        if (want == 0) {
            *got = offset;
            return true;
        }
        read_.arm();
        DWORD r = 0;
        if (!ReadFile(h, buffer + offset, want, &r, &read_.ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                *got = offset;
                setError(err, e);
                // A delivered carry byte makes the call succeed, so that byte is not lost to the
                // error.
                return offset > 0;
            }
            // Bounded even on a driver that ignores the "return at once" time-outs.
            if (WaitForSingleObject(read_.ov.hEvent, 100) != WAIT_OBJECT_0) CancelIoEx(h, &read_.ov);
            // Waiting with TRUE lets a cancelled read finish first. A cancelled read counts as
            // success with the r bytes it had already read.
            if (!GetOverlappedResult(h, &read_.ov, &r, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
                *got = offset;
                setError(err, GetLastError());
                return offset > 0;
            }
        }
        *got = offset + r;
        return true;
    }

    // ---- socket
    bool hasSocket() const override { return sock_.load() != INVALID_SOCKET; }

    bool createSocket(OsError* err) override {
        // Only one socket exists at a time, and any previous one is closed first.
        closeSocket();
        if (!startWinsock(err)) return false;
        const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) {
            setError(err, static_cast<DWORD>(WSAGetLastError()));
            return false;
        }
        // Frames go out in pieces of one wake-up chunk; without this, delayed
        // acknowledgements hold each piece back and a block takes many times longer.
        const BOOL one = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        // writePending_ is shared with serial writes, because startWrite uses whichever link is
        // open.
        sockReadPending_ = writePending_ = false;
        sock_.store(s);
        return true;
    }

    bool lookupIPv4(const std::string& host, uint32_t* address, OsError* err) override {
        if (!startWinsock(err)) return false;
        in_addr a{};
        if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
            *address = ntohl(a.s_addr);
            return true;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // An empty host is reported as not found without calling getaddrinfo. Otherwise only the
        // first IPv4 result is used.
        const int r = host.empty() ? WSAHOST_NOT_FOUND : getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (r != 0 || !list) {
            setError(err, static_cast<DWORD>(r != 0 ? r : WSAHOST_NOT_FOUND));
            if (list) freeaddrinfo(list);
            return false;
        }
        *address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(list);
        return true;
    }

    bool connectSocket(uint32_t address, uint16_t port, OsError* err) override {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        // The connect blocks; address is converted from host order back to network order.
        if (connect(sock_.load(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            setError(err, static_cast<DWORD>(WSAGetLastError()));
            return false;
        }
        return true;
    }

    void shutdownSocket() override {
        const SOCKET s = sock_.load();
        // Ends both directions but keeps the handle, which closeSocket still owns and releases.
        if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
    }

    void closeSocket() override {
        // Uses the same pattern as closeSerial: detach atomically, cancel, wait for each pending
        // operation, then close.
        const SOCKET s = sock_.exchange(INVALID_SOCKET);
        if (s == INVALID_SOCKET) return;
        CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
        DWORD n = 0, flags = 0;
        if (sockReadPending_) WSAGetOverlappedResult(s, &sockRead_.ov, &n, TRUE, &flags);
        if (writePending_) WSAGetOverlappedResult(s, &sockWrite_.ov, &n, TRUE, &flags);
        sockReadPending_ = writePending_ = false;
        closesocket(s);
    }

    IoResult waitSocketData(OsError* err) override {
        const SOCKET s = sock_.load();
        // MSG_PEEK copies one byte into peekByte_ without consuming it, so receiveSocket later
        // reads it with the rest.
        DWORD n = 0, flags = MSG_PEEK;
        if (!sockReadPending_) {
            sockRead_.arm();
            WSABUF buf{1, reinterpret_cast<char*>(&peekByte_)};
            if (WSARecv(s, &buf, 1, &n, &flags, &sockRead_.ov, nullptr) == 0) return IoResult::Done;
            const int e = WSAGetLastError();
            if (e != WSA_IO_PENDING) {
                setError(err, static_cast<DWORD>(e));
                return IoResult::Failed;
            }
            sockReadPending_ = true;
        }
        HANDLE waits[2] = {wake_[0], sockRead_.ov.hEvent};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) {
            // Unlike the serial event wait, the peek is cancelled and awaited on a wake-up, so the
            // next call starts a fresh one.
            CancelIoEx(reinterpret_cast<HANDLE>(s), &sockRead_.ov);
            WSAGetOverlappedResult(s, &sockRead_.ov, &n, TRUE, &flags);
            sockReadPending_ = false;
            return IoResult::Interrupted;
        }
        sockReadPending_ = false;
        if (w != WAIT_OBJECT_0 + 1 || !WSAGetOverlappedResult(s, &sockRead_.ov, &n, FALSE, &flags)) {
            setError(err, static_cast<DWORD>(WSAGetLastError()));
            return IoResult::Failed;
        }
        return IoResult::Done;  // data, or the peer's close (read as 0 bytes next)
    }

    bool receiveSocket(uint8_t* buffer, uint32_t n, uint32_t* got, OsError* err) override {
        *got = 0;
        // A blocking recv; 0 bytes means the peer closed the connection.
        const int r = recv(sock_.load(), reinterpret_cast<char*>(buffer), static_cast<int>(n), 0);
        if (r == SOCKET_ERROR) {
            setError(err, static_cast<DWORD>(WSAGetLastError()));
            return false;
        }
        *got = static_cast<uint32_t>(r);
        return true;
    }

    // ---- writing
    IoResult startWrite(const uint8_t* data, uint32_t n, uint32_t* written, OsError* err) override {
        *written = 0;
        DWORD w = 0;
        // Writes go to the serial port when one is open, otherwise to the socket. After Pending,
        // data must stay valid until awaitWrite returns Done or Failed, or until abandonWrite
        // returns.
        if (serialOpen()) {
            write_.arm();
            if (WriteFile(port_.load(), data, n, &w, &write_.ov)) {
                *written = w;
                return IoResult::Done;
            }
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                setError(err, e);
                return IoResult::Failed;
            }
        } else {
            sockWrite_.arm();
            WSABUF buf{n, reinterpret_cast<char*>(const_cast<uint8_t*>(data))};
            if (WSASend(sock_.load(), &buf, 1, &w, 0, &sockWrite_.ov, nullptr) == 0) {
                *written = w;
                return IoResult::Done;
            }
            const int e = WSAGetLastError();
            if (e != WSA_IO_PENDING) {
                setError(err, static_cast<DWORD>(e));
                return IoResult::Failed;
            }
        }
        writePending_ = true;
        return IoResult::Pending;
    }

    IoResult awaitWrite(uint32_t* written, OsError* err) override {
        *written = 0;
        const bool serial = serialOpen();
        HANDLE waits[2] = {wake_[1], serial ? write_.ov.hEvent : sockWrite_.ov.hEvent};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // writePending_ stays true here because the write is still in flight. The caller must wait
        // again or call abandonWrite before reusing the buffer.
        if (w == WAIT_OBJECT_0) return IoResult::Interrupted;
        writePending_ = false;
        DWORD n = 0, flags = 0;
        const BOOL ok = w == WAIT_OBJECT_0 + 1 &&
                        (serial ? GetOverlappedResult(port_.load(), &write_.ov, &n, FALSE)
                                : WSAGetOverlappedResult(sock_.load(), &sockWrite_.ov, &n, FALSE, &flags));
        if (!ok) {
            setError(err, serial ? GetLastError() : static_cast<DWORD>(WSAGetLastError()));
            return IoResult::Failed;
        }
        *written = n;
        return IoResult::Done;
    }

    void abandonWrite() override {
        // Cancels and then waits for the end, so the buffer may be released afterwards. If both
        // handles are already closed, their close has already waited, and only the flag is
        // cleared.
        if (!writePending_) return;
        DWORD n = 0, flags = 0;
        if (serialOpen()) {
            CancelIoEx(port_.load(), &write_.ov);
            GetOverlappedResult(port_.load(), &write_.ov, &n, TRUE);
        } else if (hasSocket()) {
            CancelIoEx(reinterpret_cast<HANDLE>(sock_.load()), &sockWrite_.ov);
            WSAGetOverlappedResult(sock_.load(), &sockWrite_.ov, &n, TRUE, &flags);
        }
        writePending_ = false;
    }

private:
    static int index(Waker w) { return w == Waker::Receive ? 0 : 1; }

    // Success resets the abort counter and hands out the event word. A cancelled wait with no
    // events counts once and returns Done with events 0. The counter only drops back to 0 on a
    // success or a new openSerial, so two cancellations without a success in between switch to
    // reading.
    IoResult lineEventDone(uint32_t* events, DWORD error, OsError* err) {
        if (error == ERROR_SUCCESS) {
            abortedWaits_ = 0;
            *events = eventWord_;
            return IoResult::Done;
        }
        if (error == ERROR_OPERATION_ABORTED && eventWord_ == 0) {
            // A purge may cancel one wait; a driver whose every wait ends
            // cancelled at once (Wine's, among others) has no working line
            // events: wait for bytes with a pending read from now on.
            if (++abortedWaits_ >= 2) {
                fallback_ = true;
                return waitByRead(events, err);
            }
            return IoResult::Done;
        }
        setError(err, error);
        return IoResult::Failed;
    }

    // Line-event wait on drivers without working line events: a one-byte
    // overlapped read that stays pending until a byte arrives.
    IoResult waitByRead(uint32_t* events, OsError* err) {
        HANDLE h = port_.load();
        // While a carry byte is held, byte arrival is reported at once without another read;
        // readAvailable consumes the carry.
        if (hasCarry_) {
            *events = kEventRxChar;
            return IoResult::Done;
        }
        DWORD n = 0;
        if (!readPending_) {
            read_.arm();
            if (ReadFile(h, &carry_, 1, &n, &read_.ov)) {
                if (n) {
                    hasCarry_ = true;
                    *events = kEventRxChar;
                    return IoResult::Done;
                }
                // A driver that honours the time-outs returns at once with
                // nothing; pause rather than spin.
                return WaitForSingleObject(wake_[0], 20) == WAIT_OBJECT_0 ? IoResult::Interrupted : IoResult::Done;
            }
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                setError(err, e);
                return IoResult::Failed;
            }
            readPending_ = true;
        }
        HANDLE waits[2] = {wake_[0], read_.ov.hEvent};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // A byte that arrived before the cancel took effect is still kept as the carry, and the
        // call returns Done rather than Interrupted.
        if (w == WAIT_OBJECT_0) CancelIoEx(h, &read_.ov);
        const BOOL ok = GetOverlappedResult(h, &read_.ov, &n, TRUE);
        const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
        readPending_ = false;
        if (n) {
            hasCarry_ = true;
            *events = kEventRxChar;
        }
        if (w == WAIT_OBJECT_0 && !n) return IoResult::Interrupted;
        if (!ok && !n && e != ERROR_OPERATION_ABORTED) {
            setError(err, e);
            return IoResult::Failed;
        }
        return IoResult::Done;
    }

    HANDLE wake_[2] = {nullptr, nullptr};
    // Atomic because either thread may close or test a link while the other is using it.
    std::atomic<HANDLE> port_{INVALID_HANDLE_VALUE};
    std::atomic<SOCKET> sock_{INVALID_SOCKET};
    Overlapped write_, read_, event_, sockRead_, sockWrite_;
    // Receive thread only (and the opener, while the threads are idle).
    DWORD eventWord_ = 0;
    bool eventPending_ = false;
    int abortedWaits_ = 0;
    bool fallback_ = false;
    bool readPending_ = false;
    bool hasCarry_ = false;
    uint8_t carry_ = 0;
    bool sockReadPending_ = false;
    uint8_t peekByte_ = 0;
    // Transmit thread only.
    bool writePending_ = false;
};

}  // namespace

std::unique_ptr<PortIo> PortIo::create() { return std::make_unique<Win32PortIo>(); }

}  // namespace korvel
