// Terminal set-up for descriptors that carry bytes, not text.
#pragma once

namespace korvel::tools {

enum class RawMode {
    // No echo, no line editing, no translation, 8 data bits, a read returns
    // with the first byte.
    Bytes,
    // Bytes, with the receiver on, modem control lines ignored and 9600 Bd
    // both ways.
    Line,
    // Line, with one stop bit, no parity and no RTS/CTS flow control set
    // explicitly: a real serial device may come with other settings.
    Line8N1,
};

// Sets fd's terminal attributes to mode. False with errno from the failing
// call (e.g. ENOTTY for a descriptor that is no terminal).
bool setRawTty(int fd, RawMode mode);

}  // namespace korvel::tools
