// The exception that ends a worker thread blocked in a channel wait while the
// link is being stopped. Thrown as a heap object and caught by pointer; the
// catcher deletes it.
#pragma once

#include <cstdint>

namespace korvel {

class CThreadExeption {
public:
    explicit CThreadExeption(int32_t exitCode) : exitCode_(exitCode) {}
    int32_t exitCode() const { return exitCode_; }

private:
    int32_t exitCode_;
};

}  // namespace korvel
