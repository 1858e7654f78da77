// Hands status texts from any thread to the user-interface thread: two fixed
// slots, the newest wins, one posted WM_APP_STATUS per text. Lock-free apart
// from one lock per slot; a writer never spins while the reader holds a slot.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "platform/host.h"
#include "protocol/status_sink.h"

namespace korvel {

class StatusMailbox : public StatusSink {
public:
    static constexpr int kMaxText = 256;

    StatusMailbox() = default;
    ~StatusMailbox() override = default;
    StatusMailbox(const StatusMailbox&) = delete;
    StatusMailbox& operator=(const StatusMailbox&) = delete;

    // Formats a status text printf-style (cut after 256 characters), stores
    // it as the newest and notifies the owner. Any thread. PostStatus (from
    // StatusSink) takes the arguments themselves.
    void vPostStatus(const char* format, va_list args) override;

    // Registers the window that receives WM_APP_STATUS; null for none.
    void SetOwner(WindowHandle owner) { owner_.store(owner); }
    WindowHandle owner() const { return owner_.load(); }

    // Reading, user-interface thread only: the newest text with its slot
    // locked, or null when there is none. Every non-null acquire must be
    // followed by release.
    const char* acquire();
    void release();

protected:
    // Formats into a claimed slot, with its lock held. Virtual so that a test
    // can hold a writer at this point.
    virtual void formatText(char* out, size_t size, const char* format, va_list args);
    // 0 free, 1 being read, 2 being written.
    int slotState(int slot) const { return slots_[slot].state.load(); }

private:
    enum State : int { kFree = 0, kReading = 1, kWriting = 2 };
    struct Slot {
        char text[kMaxText + 1] = {};
        std::atomic<int> state{kFree};
        std::mutex lock;
    };
    int claimForWriting();

    Slot slots_[2];
    std::atomic<int> newest_{0};  // 0 none, else slot index + 1
    std::atomic<WindowHandle> owner_{nullptr};
    int reading_ = -1;            // slot held by the reader
};

// The process's mailbox.
StatusMailbox& statusMailbox();

}  // namespace korvel
