// Looks into a running KorvelUpdate from outside (same Wine session), for
// the end-to-end tests: the texts of the status line and the text area, the
// progress bar, and the message boxes that are open.
//   peek state             one "key=value" line each
//   peek press-ok TEXT     closes the message boxes whose text contains TEXT
//   peek click-update      clicks the Update button
//   peek close             closes the dialog (as its close box does)
//   peek layout            the display's scale and the dialog's controls:
//                          dpi=N, client=W,H and rect_ID=LEFT,TOP,RIGHT,BOTTOM
//                          (client coordinates of the dialog)
//   peek fit TEXT          shows TEXT in the status line and tells where
//                          its last visible character ends and how wide
//                          the line is: status_end=X status_width=W
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kStatusLine = 1001;
const int kTextArea = 1003;
const int kProgress = 1004;
const int kUpdate = 1007;

struct Windows {
    HWND dialog = nullptr;
    std::vector<HWND> boxes;
};

// WM_GETTEXT crosses process boundaries (GetWindowText would not ask an
// edit control of another process).
std::string textOf(HWND h) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return "<no answer>";
    std::vector<char> buffer(length + 2);
    DWORD_PTR got = 0;
    SendMessageTimeoutA(h, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                        2000, &got);
    return std::string(buffer.data(), got);
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

BOOL CALLBACK collectStatic(HWND h, LPARAM p) {
    char cls[32] = {};
    GetClassNameA(h, cls, sizeof cls);
    auto* longest = reinterpret_cast<std::string*>(p);
    if (lstrcmpiA(cls, "Static") == 0) {
        std::string t = textOf(h);
        if (t.size() > longest->size()) *longest = t;
    }
    return TRUE;
}

// The message text of a message box: its longest static text.
std::string boxText(HWND box) {
    std::string longest;
    EnumChildWindows(box, collectStatic, reinterpret_cast<LPARAM>(&longest));
    return longest;
}

BOOL CALLBACK collectTop(HWND h, LPARAM p) {
    auto* w = reinterpret_cast<Windows*>(p);
    char cls[32] = {};
    GetClassNameA(h, cls, sizeof cls);
    if (std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(h)) return TRUE;
    if (GetDlgItem(h, kStatusLine) && GetDlgItem(h, kUpdate)) w->dialog = h;
    else w->boxes.push_back(h);
    return TRUE;
}

Windows findWindows() {
    Windows w;
    EnumWindows(collectTop, reinterpret_cast<LPARAM>(&w));
    return w;
}

int state() {
    Windows w = findWindows();
    std::printf("dialog=%d\n", w.dialog ? 1 : 0);
    if (w.dialog) {
        DWORD_PTR ignored = 0;
        bool responsive = SendMessageTimeoutA(w.dialog, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored) != 0;
        std::printf("responsive=%d\n", responsive ? 1 : 0);
        std::printf("foreground=%d\n", GetForegroundWindow() == w.dialog ? 1 : 0);
        HWND bar = GetDlgItem(w.dialog, kProgress);
        DWORD_PTR pos = 0;
        SendMessageTimeoutA(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &pos);
        std::printf("progress_visible=%d\n", IsWindowVisible(bar) ? 1 : 0);
        std::printf("progress_pos=%d\n", int(pos));
        std::printf("status=%s\n", escaped(textOf(GetDlgItem(w.dialog, kStatusLine))).c_str());
        std::printf("text=%s\n", escaped(textOf(GetDlgItem(w.dialog, kTextArea))).c_str());
    }
    std::printf("boxes=%d\n", int(w.boxes.size()));
    for (HWND b : w.boxes) {
        char title[128] = {};
        GetWindowTextA(b, title, sizeof title);
        std::printf("box=%s|%s\n", title, escaped(boxText(b)).c_str());
    }
    return 0;
}

int pressOk(const char* needle) {
    int closed = 0;
    for (HWND b : findWindows().boxes) {
        if (boxText(b).find(needle) == std::string::npos) continue;
        PostMessageA(b, WM_COMMAND, IDOK, 0);
        ++closed;
    }
    std::printf("closed=%d\n", closed);
    return closed > 0 ? 0 : 1;
}

int clickUpdate() {
    Windows w = findWindows();
    if (!w.dialog) return 1;
    HWND button = GetDlgItem(w.dialog, kUpdate);
    PostMessageA(w.dialog, WM_COMMAND, MAKEWPARAM(kUpdate, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return 0;
}

int closeDialog() {
    Windows w = findWindows();
    if (!w.dialog) return 1;
    PostMessageA(w.dialog, WM_CLOSE, 0, 0);
    return 0;
}

int layout() {
    Windows w = findWindows();
    if (!w.dialog) return 1;
    HDC screen = GetDC(nullptr);
    std::printf("dpi=%d\n", GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
    RECT client;
    GetClientRect(w.dialog, &client);
    std::printf("client=%ld,%ld\n", client.right, client.bottom);
    for (int id : {kProgress, 1000, kTextArea, kUpdate, kStatusLine}) {
        RECT r;
        GetWindowRect(GetDlgItem(w.dialog, id), &r);
        MapWindowPoints(nullptr, w.dialog, reinterpret_cast<POINT*>(&r), 2);
        std::printf("rect_%d=%ld,%ld,%ld,%ld\n", id, r.left, r.top, r.right, r.bottom);
    }
    return 0;
}

int fit(const char* text) {
    Windows w = findWindows();
    if (!w.dialog) return 1;
    HWND status = GetDlgItem(w.dialog, kStatusLine);
    DWORD_PTR r = 0;
    SendMessageTimeoutA(status, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &r);
    // The right edge of the last visible character is where the blank after
    // it begins.
    std::string t = text;
    size_t last = t.find_last_not_of(' ');
    if (last == std::string::npos || last + 1 >= t.size()) return 2;
    SendMessageTimeoutA(status, EM_POSFROMCHAR, last + 1, 0, SMTO_ABORTIFHUNG, 2000, &r);
    RECT client;
    GetClientRect(status, &client);
    std::printf("status_end=%d\nstatus_width=%ld\n", int(short(LOWORD(r))), client.right);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Coordinates as the display has them, not scaled down for a program
    // that knows nothing of display scales.
    SetProcessDPIAware();
    std::string command = argc > 1 ? argv[1] : "state";
    if (command == "state") return state();
    if (command == "press-ok" && argc > 2) return pressOk(argv[2]);
    if (command == "click-update") return clickUpdate();
    if (command == "close") return closeDialog();
    if (command == "layout") return layout();
    if (command == "fit" && argc > 2) return fit(argv[2]);
    std::fprintf(stderr, "usage: peek state | press-ok TEXT | click-update | close | layout | fit TEXT\n");
    return 2;
}
