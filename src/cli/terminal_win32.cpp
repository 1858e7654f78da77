#include <windows.h>

#include <cstdlib>

#include "cli/terminal.h"

namespace korvel::cli {
namespace {

HANDLE consoleHandle = nullptr;
DWORD originalMode = 0;

void restoreConsoleMode() { SetConsoleMode(consoleHandle, originalMode); }

}  // namespace

bool stderrIsTerminal() {
    static const bool terminal = [] {
        HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
        // A file or pipe gets plain lines. NUL is a character device too, but
        // no console: GetConsoleMode tells them apart.
        DWORD mode = 0;
        if (GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode)) return false;
        if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
        // A console before Windows 10 takes no escape sequences: plain lines there.
        if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
        // The console outlives the program; leave it as it was found.
        consoleHandle = h;
        originalMode = mode;
        std::atexit(restoreConsoleMode);
        return true;
    }();
    return terminal;
}

bool stderrShowsColour() { return stderrIsTerminal(); }

bool mayOpenDevice(const std::string&) { return true; }

std::string deviceGroup(const std::string&) { return ""; }

std::string portOpenAdvice(const std::string& device, uint32_t code, const std::string& text) {
    // The device path is \\.\COMn; the user knows the port as COMn.
    const std::string prefix = "\\\\.\\";
    const std::string name = device.rfind(prefix, 0) == 0 ? device.substr(prefix.size()) : device;
    const std::string port = "port '" + name + "'";
    switch (code) {
        // The port is opened without sharing: a second opener is refused.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return port + " is in use by another program";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return port + ": " + text + " (korvelupdate --list-ports shows the ports there are)";
        default:
            return port + ": " + text;
    }
}

std::string nonRegularFileKind(const std::string& path) {
    // \\.\COM3, \\.\pipe\x: devices and pipes, which would be read for ever.
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return "a device";
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
    return "";
}

}  // namespace korvel::cli
