#include "ui/status_mailbox.h"

#include <cstdio>

namespace korvel {

StatusMailbox& statusMailbox() {
    static StatusMailbox mailbox;
    return mailbox;
}

int StatusMailbox::claimForWriting() {
    // Slot 0 is preferred; a slot marked as being read is skipped, and its
    // mark is left untouched (compare-exchange never overwrites it).
    for (int i = 0; i < 2; ++i) {
        int s = slots_[i].state.load();
        while (s != kReading) {
            if (slots_[i].state.compare_exchange_weak(s, kWriting)) return i;
        }
    }
    // Both held: impossible while the reader holds one slot at a time. Wait
    // on slot 0's lock rather than spin.
    slots_[0].state.store(kWriting);
    return 0;
}

void StatusMailbox::vPostStatus(const char* format, va_list args) {
    const int i = claimForWriting();
    Slot& slot = slots_[i];
    {
        std::lock_guard<std::mutex> lk(slot.lock);
        if (!format) format = "";
        formatText(slot.text, sizeof slot.text, format, args);
        // Free the slot only if it still carries our own mark: a reader
        // that marked it while waiting for the lock keeps its mark, so the
        // next writer takes the other slot instead of waiting for the reader.
        int mine = kWriting;
        slot.state.compare_exchange_strong(mine, kFree);
        newest_.store(slot.text[0] != '\0' ? i + 1 : 0);
    }
    if (WindowHandle w = owner_.load()) host().postMessage(w, WM_APP_STATUS, 0, 0);
}

void StatusMailbox::formatText(char* out, size_t size, const char* format, va_list args) {
    std::vsnprintf(out, size, format, args);
}

const char* StatusMailbox::acquire() {
    const int n = newest_.load();
    if (n == 0) return nullptr;
    Slot& slot = slots_[n - 1];
    slot.state.exchange(kReading);
    slot.lock.lock();
    reading_ = n - 1;
    return slot.text;
}

void StatusMailbox::release() {
    if (reading_ < 0) return;
    Slot& slot = slots_[reading_];
    reading_ = -1;
    slot.lock.unlock();
    slot.state.exchange(kFree);
}

}  // namespace korvel
