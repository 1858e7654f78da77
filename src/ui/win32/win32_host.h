// The Windows program's Host: message boxes without owner, brought to the
// front, and posted window messages to the main dialog.
#pragma once

#include <windows.h>

#include <atomic>

#include "platform/host.h"

namespace korvel {

class Win32Host final : public Host {
public:
    void showMessage(const std::string& title, const std::string& text, MessageIcon icon) override;
    void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    WindowHandle mainWindow() override { return mainWindow_.load(); }

    void setMainWindow(HWND window) { mainWindow_.store(window); }

private:
    std::atomic<WindowHandle> mainWindow_{nullptr};
};

}  // namespace korvel
