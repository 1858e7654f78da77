/*
 * Keeps the process's Host behind an atomic pointer. When none is installed, a built-in host
 * prints message texts to stderr and drops posted messages.
 */
#include "platform/host.h"

#include <atomic>
#include <cstdio>

namespace korvel {
namespace {

class StderrHost final : public Host {
public:
    void showMessage(const std::string& title, const std::string& text, MessageIcon) override {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    }
    void postMessage(WindowHandle, uint32_t, uintptr_t, intptr_t) override {}
    WindowHandle mainWindow() override { return nullptr; }
};

StderrHost& stderrHost() {
    static StderrHost h;
    return h;
}

std::atomic<Host*> installed{nullptr};

}  // namespace

Host& host() {
    Host* h = installed.load(std::memory_order_acquire);
    // The default host is created on first use and lives for the rest of the process.
    return h ? *h : stderrHost();
}

void installHost(Host* h) {
    installed.store(h, std::memory_order_release);
}

}  // namespace korvel
