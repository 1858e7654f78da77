#include "ui/win32/win32_host.h"

namespace korvel {

void Win32Host::showMessage(const std::string& title, const std::string& text, MessageIcon icon) {
    UINT type = MB_OK | MB_TOPMOST | MB_SETFOREGROUND;
    switch (icon) {
    case MessageIcon::Error: type |= MB_ICONERROR; break;
    case MessageIcon::Exclamation: type |= MB_ICONEXCLAMATION; break;
    case MessageIcon::Information: type |= MB_ICONINFORMATION; break;
    }
    // No owner: the box may come from the worker thread, which owns no window.
    MessageBoxA(nullptr, text.c_str(), title.c_str(), type);
}

void Win32Host::postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (window) PostMessageA(static_cast<HWND>(window), message, WPARAM(wParam), LPARAM(lParam));
}

}  // namespace korvel
