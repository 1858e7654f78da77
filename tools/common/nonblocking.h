// Descriptors that a poll loop drives: reads and writes never block.
#pragma once

namespace korvel::tools {

// Adds O_NONBLOCK to fd's status flags. False with errno from the failing call.
bool setNonBlocking(int fd);

}  // namespace korvel::tools
