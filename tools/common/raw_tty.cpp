/*
 * Reads the attributes and applies cfmakeraw; the Line modes also set CLOCAL, CREAD and 9600 Bd,
 * and Line8N1 also clears CSTOPB, PARENB and CRTSCTS.
 */
#include "common/raw_tty.h"

#include <termios.h>

namespace korvel::tools {

bool setRawTty(int fd, RawMode mode) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    if (mode != RawMode::Bytes) {
        t.c_cflag |= CLOCAL | CREAD;
        if (mode == RawMode::Line8N1) t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace korvel::tools
