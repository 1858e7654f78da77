/*
 * Reads the status flags, then writes them back with O_NONBLOCK added.
 */
#include "common/nonblocking.h"

#include <fcntl.h>

namespace korvel::tools {

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace korvel::tools
