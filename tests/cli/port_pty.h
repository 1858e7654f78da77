// A pty standing in for a serial port the updater opens by name. Nothing
// answers on it, so an update waits in its wake-up there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "common/pty_opener.h"

namespace korvel::test {

class PortPty {
public:
    PortPty() {
        tools::Pty pty;
        if (!tools::openPty(pty)) return;
        master_ = pty.master;
        name_ = pty.path;
    }
    ~PortPty() {
        if (held_ >= 0) ::close(held_);
        if (master_ >= 0) ::close(master_);
    }
    PortPty(const PortPty&) = delete;
    PortPty& operator=(const PortPty&) = delete;

    const std::string& name() const { return name_; }
    // Opens the port and takes the lock an updater takes: true when no other
    // process holds it.
    bool holdLocked() {
        held_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
        return held_ >= 0 && ::flock(held_, LOCK_EX | LOCK_NB) == 0;
    }

private:
    int master_ = -1;
    int held_ = -1;
    std::string name_;
};

}  // namespace korvel::test
