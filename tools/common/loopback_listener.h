// A TCP listener on 127.0.0.1 only: the tools serve this machine, and the
// tests must not be reachable from outside either.
#pragma once

namespace korvel::tools {

// Listens on 127.0.0.1:port (0: a free port the system picks) with
// close-on-exec and address reuse, so a restarted tool gets its port back at
// once. Returns the listening descriptor and sets boundPort to the port it
// got; -1 with errno from the failing call.
int listenLoopback(int port, int backlog, int* boundPort = nullptr);

}  // namespace korvel::tools
