/*
 * Shows the channel's error boxes through a Host passed in by the caller. processHost forwards
 * every call to host() at the moment of the call, so it reaches whichever host is installed by
 * then.
 */
#include "channel/link_errors.h"

#include <cstdio>

#include "platform/os_error.h"

namespace korvel {
namespace {

// Looks the host up on every call instead of once at construction.
class ProcessHost final : public Host {
public:
    void showMessage(const std::string& title, const std::string& text, MessageIcon icon) override {
        host().showMessage(title, text, icon);
    }
    void postMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        host().postMessage(window, message, wParam, lParam);
    }
    WindowHandle mainWindow() override { return host().mainWindow(); }
};

}  // namespace

Host& processHost() {
    static ProcessHost h;
    return h;
}

uint32_t showWindowsError(Host& host, uint32_t code, const std::string& text) {
    // Code 0 means the thread's last OS error; that code is shown and returned.
    if (code == 0) code = lastOsError();
    host.showMessage("Error", osErrorBoxText(code, text.empty() ? osErrorText(code) : text), MessageIcon::Error);
    return code;
}

int32_t showCommunicationError(Host& host, int32_t code, const std::string& portName, const OsError& osError) {
    char buf[200];
    // Falls back to the system text, for the error's own code or else the thread's last error.
    const std::string text = osError.text.empty() ? osErrorText(osError.code ? osError.code : lastOsError()) : osError.text;
    // snprintf cuts the text to fit the 200-byte buffer.
    std::snprintf(buf, sizeof buf, "ATTENTION:  Error %d (%s)\n\n%s", code, portName.c_str(), text.c_str());
    host.showMessage("Communication Error", buf, MessageIcon::Error);
    return code;
}

}  // namespace korvel
