// How the core reaches the user and the window without knowing the platform's
// user interface: the Windows program implements this with message boxes and
// PostMessage, the command line with text on stderr and its own queue.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// Window messages of the program (application range, WM_APP = 0x8000).
inline constexpr uint32_t WM_APP_START = 0x8001;
inline constexpr uint32_t WM_APP_STATUS = 0x8002;
inline constexpr uint32_t WM_APP_JOBDONE = 0x8003;

// An opaque window handle; null means none.
using WindowHandle = void*;

enum class MessageIcon { Error, Exclamation, Information };

class Host {
public:
    virtual ~Host() = default;
    // A modal box without owner window, brought to the front. May be called
    // from any thread.
    virtual void showMessage(const std::string& title, const std::string& text, MessageIcon icon) = 0;
    // Posts a message to a window; never blocks. Any thread.
    virtual void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // The application's main window (receives WM_APP_JOBDONE); null when none.
    virtual WindowHandle mainWindow() = 0;
};

// The process's host. Until one is installed, a host that writes message
// texts to stderr and drops posted messages is used.
Host& host();
// Installs h (not owned); null restores the default. Call before threads start.
void installHost(Host* h);

}  // namespace korvel
