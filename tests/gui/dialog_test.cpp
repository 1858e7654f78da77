// The main dialog and its controls, driven directly under Wine (needs an X
// display): template, start-up, status line, text-area colours, progress
// bar, the port drop-down and closing. The worker is a fake that records
// what the dialog asks of it.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "app/about_box_win32.h"
#include "ports/port_list.h"
#include "protocol/connect.h"
#include "protocol/update_job.h"
#include "support/recording_host.h"
#include "ui/main_dialog_win32.h"
#include "ui/markup.h"
#include "ui/status_mailbox.h"
#include "ui/win32/resource.h"
#include "ui/win32/win32_host.h"

namespace korvel {
namespace {

class FakeWorker final : public DialogWorker {
public:
    bool postCommand(int32_t command, int32_t argument) override {
        commands.push_back(command);
        EXPECT_EQ(argument, 0);
        return true;
    }
    int stop(uint32_t timeoutMs) override {
        stops.push_back(timeoutMs);
        if (onStop) onStop();
        return 2;
    }
    void setRequestedPort(const std::string& port) override { requestedPort = port; }
    bool textChanged() override { return !texts.empty(); }
    std::string takeText(int lines) override {
        EXPECT_EQ(lines, 22);
        std::string t = texts.front();
        texts.pop_front();
        return t;
    }
    bool progressChanged() override { return !progress.empty(); }
    int32_t takeProgress() override {
        int32_t v = progress.front();
        progress.pop_front();
        return v;
    }

    std::vector<int32_t> commands;
    std::vector<uint32_t> stops;
    std::string requestedPort = "COM1";
    std::deque<std::string> texts;
    std::deque<int32_t> progress;
    std::function<void()> onStop;
};

void pump(DWORD ms = 50) {
    DWORD end = GetTickCount() + ms;
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(5);
    } while (GetTickCount() < end);
}

std::string textOf(HWND h) {
    char buffer[1024] = {};
    GetWindowTextA(h, buffer, sizeof buffer);
    return buffer;
}

class MainDialogTest : public testing::Test {
protected:
    void SetUp() override {
        INITCOMMONCONTROLSEX c{sizeof c, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&c);
        ports.add("COM1", "Communications Port (COM1)");
        ports.add("COM3", "USB Serial Port (COM3)");
        MainDialog::tickReentry() = 0;
        installHost(&host);
    }
    void TearDown() override {
        if (dialog && dialog->hwnd()) DestroyWindow(dialog->hwnd());
        pump(10);
        installHost(nullptr);
    }
    // Creates the dialog and lets it handle WM_APP_START.
    HWND open(const std::string& configuredPort = "COM3") {
        dialog = std::make_unique<MainDialog>(worker, mailbox, ports, configuredPort);
        dialog->onWindow = [this](HWND h) { windowSeen.push_back(h); };
        HWND h = dialog->createModeless();
        EXPECT_NE(h, nullptr);
        pump();
        return h;
    }
    HWND item(int id) { return GetDlgItem(dialog->hwnd(), id); }

    // The program's host, recording every posted message on the way.
    Win32Host realHost;
    test::RecordingHost host{nullptr, &realHost};
    FakeWorker worker;
    StatusMailbox mailbox;
    PortList ports;
    std::unique_ptr<MainDialog> dialog;
    std::vector<HWND> windowSeen;
};

// The extended dialog template as stored in the program's resources.
struct TemplateItem {
    DWORD style, exStyle;
    short x, y, cx, cy;
    DWORD id;
    std::string cls;  // "#<atom>" for the predefined classes
    std::string text;
};
struct DialogTemplate {
    DWORD style, exStyle;
    short cx, cy;
    std::string title, face;
    WORD points;
    BYTE charset;
    std::vector<TemplateItem> items;
};

class TemplateReader {
public:
    explicit TemplateReader(const BYTE* p) : p_(p) {}
    template <typename T>
    T take() {
        T v;
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return v;
    }
    // A name: 0xFFFF and an ordinal, or a zero-terminated UTF-16 string.
    std::string name() {
        WORD first = take<WORD>();
        std::string s;
        if (first == 0xFFFF) {
            s = "#";
            s += std::to_string(take<WORD>());
            return s;
        }
        for (WORD c = first; c != 0; c = take<WORD>()) s += char(c);
        return s;
    }
    void alignDword(const BYTE* base) { p_ = base + ((p_ - base + 3) & ~3); }
    const BYTE* p_;
};

DialogTemplate loadTemplate(int id) {
    HRSRC r = FindResourceA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));  // RT_DIALOG
    EXPECT_NE(r, nullptr);
    const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(GetModuleHandleA(nullptr), r)));
    TemplateReader in(base);
    DialogTemplate t{};
    EXPECT_EQ(in.take<WORD>(), 1);       // dlgVer
    EXPECT_EQ(in.take<WORD>(), 0xFFFF);  // extended template
    in.take<DWORD>();                    // help id
    t.exStyle = in.take<DWORD>();
    t.style = in.take<DWORD>();
    WORD count = in.take<WORD>();
    in.take<short>();
    in.take<short>();
    t.cx = in.take<short>();
    t.cy = in.take<short>();
    in.name();  // menu
    in.name();  // class
    t.title = in.name();
    t.points = in.take<WORD>();
    in.take<WORD>();  // weight
    in.take<BYTE>();  // italic
    t.charset = in.take<BYTE>();
    t.face = in.name();
    for (WORD i = 0; i < count; ++i) {
        in.alignDword(base);
        TemplateItem item{};
        in.take<DWORD>();  // help id
        item.exStyle = in.take<DWORD>();
        item.style = in.take<DWORD>();
        item.x = in.take<short>();
        item.y = in.take<short>();
        item.cx = in.take<short>();
        item.cy = in.take<short>();
        item.id = in.take<DWORD>();
        item.cls = in.name();
        item.text = in.name();
        WORD extra = in.take<WORD>();
        in.p_ += extra;
        t.items.push_back(item);
    }
    return t;
}

TEST(DialogTemplates, MainDialogAsSpecified) {
    DialogTemplate t = loadTemplate(IDD_KORVELUPDATE_DIALOG);
    EXPECT_EQ(t.style, DWORD(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE | DS_SETFONT));
    EXPECT_EQ(t.exStyle, DWORD(WS_EX_APPWINDOW));
    EXPECT_EQ(t.cx, 300);
    EXPECT_EQ(t.cy, 262);
    EXPECT_EQ(t.title, "KorvelUpdate");
    EXPECT_EQ(t.face, "Courier");
    EXPECT_EQ(t.points, 10);
    EXPECT_EQ(t.charset, DEFAULT_CHARSET);

    const DWORD child = WS_CHILD | WS_VISIBLE;
    const TemplateItem expected[] = {
        {WS_CHILD | PBS_SMOOTH, 0, 20, 227, 259, 11, IDC_PROGRESS, "msctls_progress32", ""},
        {child | CBS_DROPDOWN | CBS_AUTOHSCROLL | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 20, 15, 184, 190,
         IDC_PORT_COMBO, "#133", ""},
        {child | ES_MULTILINE | ES_READONLY | WS_BORDER, WS_EX_STATICEDGE | WS_EX_TRANSPARENT, 7, 40, 286, 182,
         IDC_TEXT_AREA, "#129", ""},
        {child | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 215, 9, 64, 25, IDC_UPDATE, "#128", "&Update"},
        {child | ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_TRANSPARENT, 7, 243, 286, 12, IDC_STATUS_LINE,
         "#129", ""},
    };
    ASSERT_EQ(t.items.size(), std::size(expected));
    for (size_t i = 0; i < t.items.size(); ++i) {
        const TemplateItem& a = t.items[i];
        const TemplateItem& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(a.id, e.id);
        EXPECT_EQ(lstrcmpiA(a.cls.c_str(), e.cls.c_str()), 0) << a.cls;
        EXPECT_EQ(a.style, e.style);
        EXPECT_EQ(a.exStyle, e.exStyle);
        EXPECT_EQ(a.x, e.x);
        EXPECT_EQ(a.y, e.y);
        EXPECT_EQ(a.cx, e.cx);
        EXPECT_EQ(a.cy, e.cy);
        EXPECT_EQ(a.text, e.text);
    }
}

TEST(DialogTemplates, AboutBoxAsSpecified) {
    DialogTemplate t = loadTemplate(IDD_ABOUTBOX);
    EXPECT_EQ(t.title, "About KorvelUpdate");
    EXPECT_EQ(t.cx, 235);
    EXPECT_EQ(t.cy, 76);
    EXPECT_EQ(t.face, "MS Sans Serif");
    EXPECT_EQ(t.points, 8);
    ASSERT_EQ(t.items.size(), 4u);
    EXPECT_EQ(t.items[0].cls, "#130");  // static showing the icon
    EXPECT_EQ(t.items[0].style & SS_ICON, DWORD(SS_ICON));
    EXPECT_EQ(t.items[0].text, "#128");
    EXPECT_EQ(std::make_pair(t.items[0].x, t.items[0].y), std::make_pair(short(11), short(17)));
    const struct {
        short x, y, cx, cy;
    } statics[] = {{38, 13, 147, 8}, {38, 24, 184, 8}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(t.items[1 + i].x, statics[i].x);
        EXPECT_EQ(t.items[1 + i].y, statics[i].y);
        EXPECT_EQ(t.items[1 + i].cx, statics[i].cx);
        EXPECT_EQ(t.items[1 + i].cy, statics[i].cy);
    }
    EXPECT_EQ(t.items[3].id, DWORD(IDOK));
    EXPECT_EQ(t.items[3].text, "OK");
    EXPECT_EQ(t.items[3].x, 92);
    EXPECT_EQ(t.items[3].y, 55);
    EXPECT_EQ(t.items[3].cx, 50);
    EXPECT_EQ(t.items[3].cy, 14);
}

TEST(DialogTemplates, AboutStringAndIcon) {
    char text[64] = {};
    ASSERT_GT(LoadStringA(GetModuleHandleA(nullptr), IDS_ABOUTBOX, text, sizeof text), 0);
    EXPECT_STREQ(text, "Inf&o about KorvelUpdate...");
    EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME)), nullptr);
}

// What the program's manifest asks of the system, seen from inside (this
// test program carries the same resources): themed controls (common
// controls 6) and DPI awareness per monitor. (Wine does not tell per-monitor
// v1 from v2, and reports the Windows version its prefix is set to whatever
// the manifest declares; the supported systems and asInvoker are checked
// as declared.)
TEST(ProgramManifest, ThemedControlsAndDpiAwareness) {
    // Version 6 is the side-by-side copy that the manifest asks for; the
    // copy in the system folder is version 5 (whose version query Wine
    // answers with 5.81 for both, so the path tells).
    HMODULE comctl = GetModuleHandleA("comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(comctl, path, sizeof path);
    CharLowerA(path);
    EXPECT_NE(std::strstr(path, "microsoft.windows.common-controls_6595b64144ccf1df_6."), nullptr) << path;

    // Looked up by name: the calls exist from Windows 10 (1607) on.
    HMODULE user = GetModuleHandleA("user32.dll");
    using GetContext = HANDLE(WINAPI*)();
    using AwarenessOf = int(WINAPI*)(HANDLE);
    auto threadContext = reinterpret_cast<GetContext>(
        reinterpret_cast<void*>(GetProcAddress(user, "GetThreadDpiAwarenessContext")));
    auto awarenessOf = reinterpret_cast<AwarenessOf>(
        reinterpret_cast<void*>(GetProcAddress(user, "GetAwarenessFromDpiAwarenessContext")));
    ASSERT_NE(threadContext, nullptr);
    ASSERT_NE(awarenessOf, nullptr);
    const int perMonitorAware = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE
    EXPECT_EQ(awarenessOf(threadContext()), perMonitorAware);

    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC r = FindResourceA(self, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
    ASSERT_NE(r, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(LoadResource(self, r))), SizeofResource(self, r));
    const char* declared[] = {
        "<requestedExecutionLevel level=\"asInvoker\"",
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, System<",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
        "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // Windows 8.1
    };
    for (const char* d : declared) EXPECT_NE(manifest.find(d), std::string::npos) << d;
}

TEST_F(MainDialogTest, ControlsAreCreatedWhereTheTemplateSays) {
    HWND h = open();
    LOGFONTA font{};
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(h, WM_GETFONT, 0, 0)), sizeof font, &font);
    EXPECT_STREQ(font.lfFaceName, "Courier");
    EXPECT_FALSE(IsWindowVisible(item(IDC_PROGRESS)));

    DialogTemplate t = loadTemplate(IDD_KORVELUPDATE_DIALOG);
    HWND child = GetWindow(h, GW_CHILD);  // creation order = template order
    for (const TemplateItem& c : t.items) {
        SCOPED_TRACE(c.id);
        HWND ctl = item(int(c.id));
        ASSERT_NE(ctl, nullptr);
        EXPECT_EQ(ctl, child);
        child = GetWindow(child, GW_HWNDNEXT);
        RECT at{c.x, c.y, 0, 0};
        RECT size{0, 0, c.cx, c.cy};
        MapDialogRect(h, &at);
        MapDialogRect(h, &size);
        RECT actual;
        GetWindowRect(ctl, &actual);
        MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&actual), 2);
        EXPECT_EQ(actual.left, at.left);
        EXPECT_EQ(actual.top, at.top);
        EXPECT_EQ(actual.right - actual.left, size.right);
        if (c.id != IDC_PORT_COMBO) {  // the closed combo box is shorter than its list
            EXPECT_EQ(actual.bottom - actual.top, size.bottom);
        }
    }
}

// Saves what a window's client area shows as a BMP file in the directory that
// KORVEL_GUI_ARTEFACTS names (a Unix path), if it is set.
void saveShot(HWND window, const char* name) {
    const char* dir = std::getenv("KORVEL_GUI_ARTEFACTS");
    if (!dir || !*dir) return;
    std::string path = (dir[0] == '/' ? std::string("Z:") : std::string()) + dir + "/" + name + ".bmp";
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The client area: without a window manager nobody draws the frame.
    RECT r;
    GetClientRect(window, &r);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER info{sizeof info, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    const DWORD stride = (DWORD(w) * 3 + 3) & ~3u;
    std::vector<BYTE> pixels(size_t(stride) * DWORD(h));
    GetDIBits(mem, bmp, 0, UINT(h), pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    BITMAPFILEHEADER file{0x4D42, DWORD(sizeof(BITMAPFILEHEADER) + sizeof info + pixels.size()), 0, 0,
                          DWORD(sizeof(BITMAPFILEHEADER) + sizeof info)};
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(&file, sizeof file, 1, f);
        std::fwrite(&info, sizeof info, 1, f);
        std::fwrite(pixels.data(), 1, pixels.size(), f);
        std::fclose(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

// The screen texts are laid out in columns with blanks: the text area's
// font must give every character the same width. It asks for "Courier"
// with fixed pitch and the modern family, so that where "Courier" is
// missing the font mapper still picks a monospaced face. (This test also
// runs in a Wine prefix without any font replacement.)
TEST_F(MainDialogTest, TextAreaFontIsMonospaced) {
    HWND h = open();
    HWND area = item(IDC_TEXT_AREA);
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(area, WM_GETFONT, 0, 0));
    LOGFONTA asked{}, dialogFont{};
    ASSERT_NE(GetObjectA(font, sizeof asked, &asked), 0);
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(h, WM_GETFONT, 0, 0)), sizeof dialogFont, &dialogFont);
    EXPECT_STREQ(asked.lfFaceName, "Courier");
    EXPECT_EQ(asked.lfPitchAndFamily, FIXED_PITCH | FF_MODERN);
    EXPECT_EQ(asked.lfHeight, dialogFont.lfHeight) << "the dialog font's size";

    HDC dc = GetDC(area);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE narrow{}, wide{};
    GetTextExtentPoint32A(dc, "iiiiiiiiii", 10, &narrow);
    GetTextExtentPoint32A(dc, "WWWWWWWWWW", 10, &wide);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    char face[LF_FACESIZE] = {};
    GetTextFaceA(dc, sizeof face, face);
    SelectObject(dc, old);
    ReleaseDC(area, dc);
    std::printf("text area font: \"%s\", %ld pixels high\n", face, long(tm.tmHeight));
    EXPECT_GT(narrow.cx, 0);
    EXPECT_EQ(narrow.cx, wide.cx) << "proportional face \"" << face << "\": the columns do not line up";
    EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, 0) << "(the bit set means variable pitch)";

    // As shown: the bars after runs of narrow and wide letters stand in one
    // column.
    const std::string columns = "\r\niiiiiiii|  1.05\r\nWWWWWWWW|  3.24\r\n........|  0.00";
    dialog->textArea().SetMarkupText(("{Bw}" + columns).c_str());
    const short firstBar = short(LOWORD(SendMessageA(area, EM_POSFROMCHAR, columns.find('|'), 0)));
    for (size_t at = columns.find('|'); at != std::string::npos; at = columns.find('|', at + 1)) {
        EXPECT_EQ(short(LOWORD(SendMessageA(area, EM_POSFROMCHAR, at, 0))), firstBar) << "bar at " << at;
    }
    saveShot(h, "text-area-columns");
}

// At the display's scale every status text the program shows fits the
// status line (trailing blanks aside).
TEST_F(MainDialogTest, StatusTextsFitTheStatusLine) {
    HWND h = open();
    HWND status = item(IDC_STATUS_LINE);
    RECT client;
    GetClientRect(status, &client);
    const char* texts[] = {kPromptAny, kPromptStation, kPromptTavina, kPromptRelayed, kStatusFailed,
                           kStatusSuccessful, kStatusNoUpdate, kStatusConnecting, kStatusConnectFailed,
                           "{Yb}  updating TQD program v2     progress 100%  "};
    for (const char* t : texts) {
        dialog->statusLine().SetMarkupText(t);
        std::string shown = textOf(status);
        size_t last = shown.find_last_not_of(' ');
        ASSERT_NE(last, std::string::npos) << t;
        // Right edge of the last visible character: the next character's
        // position (a blank follows each of these texts).
        LRESULT next = SendMessageA(status, EM_POSFROMCHAR, WPARAM(last + 1), 0);
        ASSERT_NE(next, -1) << t;
        EXPECT_LE(short(LOWORD(next)), client.right) << "clipped: " << shown;
        EXPECT_GE(short(LOWORD(SendMessageA(status, EM_POSFROMCHAR, 0, 0))), 0) << "scrolled: " << shown;
    }
    dialog->statusLine().SetMarkupText(kStatusFailed);
    saveShot(h, "status-line");
}

TEST_F(MainDialogTest, StartQueuesPackageLoadAndRegisters) {
    HWND h = open();
    EXPECT_EQ(windowSeen, std::vector<HWND>{h});
    EXPECT_EQ(dialog->timerId(), MainDialog::kTimerId);
    EXPECT_EQ(mailbox.owner(), h);
    EXPECT_EQ(worker.commands, std::vector<int32_t>{3});
    EXPECT_EQ(textOf(item(IDC_PORT_COMBO)), "USB Serial Port (COM3)");  // display form of the Settings port
    EXPECT_EQ(GetFocus(), GetWindow(item(IDC_PORT_COMBO), GW_CHILD));  // the combo's edit field

    HMENU menu = GetSystemMenu(h, FALSE);
    char text[64] = {};
    ASSERT_GT(GetMenuStringA(menu, IDM_ABOUTBOX, text, sizeof text, MF_BYCOMMAND), 0);
    EXPECT_STREQ(text, "Inf&o about KorvelUpdate...");
    HICON icon = reinterpret_cast<HICON>(SendMessageA(h, WM_GETICON, ICON_BIG, 0));
    EXPECT_NE(icon, nullptr);
}

SIZE iconSize(HICON icon) {
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return {0, 0};
    BITMAP bm{};
    GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return {bm.bmWidth, info.hbmColor ? bm.bmHeight : bm.bmHeight / 2};
}

// The title bar and the task bar get the icon file's own small image; a
// minimised window is dragged with the large one.
TEST_F(MainDialogTest, IconsLargeSmallAndDrag) {
    HWND h = open();
    HICON big = reinterpret_cast<HICON>(SendMessageA(h, WM_GETICON, ICON_BIG, 0));
    HICON small = reinterpret_cast<HICON>(SendMessageA(h, WM_GETICON, ICON_SMALL, 0));
    ASSERT_NE(small, nullptr);
    EXPECT_NE(small, big);
    SIZE s = iconSize(small);
    EXPECT_EQ(s.cx, GetSystemMetrics(SM_CXSMICON));
    EXPECT_EQ(s.cy, GetSystemMetrics(SM_CYSMICON));
    EXPECT_EQ(iconSize(big).cx, GetSystemMetrics(SM_CXICON));

    // The answer to WM_QUERYDRAGICON is the dialog procedure's return value.
    EXPECT_EQ(SendMessageA(h, WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(big));
}

// The icon file carries the small and the large image at 100 % and 150 %
// display scale (so neither is a shrunk or blown-up copy of another).
TEST(DialogTemplates, IconResourceHasSmallAndLargeImages) {
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC r = FindResourceA(self, MAKEINTRESOURCEA(IDR_MAINFRAME), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(r, nullptr);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(self, r)));
    WORD count = 0;
    std::memcpy(&count, dir + 4, sizeof count);
    std::vector<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* entry = dir + 6 + 14 * i;  // packed GRPICONDIRENTRY
        sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
        EXPECT_EQ(entry[0], entry[1]) << "square images";
    }
    for (int wanted : {16, 32, 24, 48}) EXPECT_NE(std::find(sizes.begin(), sizes.end(), wanted), sizes.end()) << wanted;
}

TEST_F(MainDialogTest, StatusTextsShowNewestWithColours) {
    open();
    mailbox.PostStatus("%s", "{Yb}   working");
    mailbox.PostStatus("%s", "{Gb}   Update successful");
    pump();
    // Two messages, both show the newest text.
    EXPECT_EQ(textOf(item(IDC_STATUS_LINE)), "   Update successful");
    EXPECT_EQ(dialog->statusLine().state().phase0Background, kMarkupGreen);
    EXPECT_EQ(dialog->statusLine().state().phase1Background, kMarkupGreen);

    mailbox.PostStatus("%s", "");
    pump();
    EXPECT_EQ(textOf(item(IDC_STATUS_LINE)), "");
    EXPECT_EQ(dialog->statusLine().state().phase0Background, kMarkupGreen);  // colours stay
}

TEST_F(MainDialogTest, ColourRequestsAreAnsweredByTheControl) {
    HWND h = open();
    mailbox.PostStatus("%s", "{R0-1}   ERROR, update failed !!!");
    pump();
    HDC dc = CreateCompatibleDC(nullptr);
    dialog->statusLine().SetBlinkPhase(4);
    LRESULT brush = SendMessageA(h, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(item(IDC_STATUS_LINE)));
    EXPECT_NE(brush, 0);
    EXPECT_EQ(GetBkColor(dc), kMarkupRed);
    dialog->statusLine().SetBlinkPhase(0);
    SendMessageA(h, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(item(IDC_STATUS_LINE)));
    EXPECT_EQ(GetBkColor(dc), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(GetTextColor(dc), GetSysColor(COLOR_BTNTEXT));
    // Other controls keep the default handling (the system's brush).
    EXPECT_NE(SendMessageA(h, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                           reinterpret_cast<LPARAM>(item(IDC_UPDATE))),
              brush);
    DeleteDC(dc);
}

TEST_F(MainDialogTest, BlinkPhaseRepaintsOnlyOnChange) {
    open();
    HWND status = item(IDC_STATUS_LINE);
    pump();
    ValidateRect(status, nullptr);
    dialog->statusLine().SetBlinkPhase(0);  // already 0
    EXPECT_FALSE(GetUpdateRect(status, nullptr, FALSE));
    dialog->statusLine().SetBlinkPhase(4);
    EXPECT_TRUE(GetUpdateRect(status, nullptr, FALSE));
}

TEST_F(MainDialogTest, JobDoneColoursTheTextArea) {
    open();
    const struct {
        int code;
        ColorRef expected;
    } cases[] = {{0, kMarkupGreen}, {5, kMarkupGreen}, {2, kMarkupYellow}, {6, kMarkupRed}, {1, kMarkupRed}, {7, kMarkupRed}};
    for (const auto& c : cases) {
        SendMessageA(dialog->hwnd(), WM_APP_JOBDONE, WPARAM(c.code), 0);
        EXPECT_EQ(dialog->textArea().brushColor(), c.expected) << c.code;
        EXPECT_EQ(dialog->textArea().state().phase1Background, c.expected) << c.code;
    }
}

TEST_F(MainDialogTest, UpdateResetsColourAndQueuesUpdate) {
    open();
    SendMessageA(dialog->hwnd(), WM_APP_JOBDONE, 1, 0);
    // Enter presses the default button, which sends its command.
    SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
    EXPECT_EQ(dialog->textArea().state().brushColor, 0u);
    EXPECT_EQ(dialog->textArea().brushColor(), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(worker.commands, (std::vector<int32_t>{3, 4}));
}

TEST_F(MainDialogTest, TimerShowsScreenTextAndProgress) {
    open();
    HWND bar = item(IDC_PROGRESS);
    EXPECT_FALSE(IsWindowVisible(bar));
    worker.texts.push_back("{Bw}\r\nline one\r\nline two");
    dialog->onTimerTick();
    EXPECT_EQ(textOf(item(IDC_TEXT_AREA)), "\r\nline one\r\nline two");
    EXPECT_EQ(dialog->textArea().brushColor(), kMarkupCyan);

    const struct {
        int32_t value;
        bool visible;
        int position;
    } steps[] = {{-1, false, 0}, {150, true, 100}, {100, true, 100}, {0, true, 0}, {37, true, 37}, {-1, false, 0}};
    for (const auto& s : steps) {
        worker.progress.push_back(s.value);
        dialog->onTimerTick();
        EXPECT_EQ(bool(IsWindowVisible(bar)), s.visible) << s.value;
        EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), s.position) << s.value;
        EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 100) << s.value;
    }
}

TEST_F(MainDialogTest, TickBlinksEveryFourthAndIgnoresReentry) {
    open();
    KillTimer(dialog->hwnd(), MainDialog::kTimerId);  // ticks by hand only
    MainDialog::setTickCounter(2);
    dialog->onTimerTick();  // 3
    EXPECT_EQ(dialog->statusLine().state().showPhase0, 0);
    dialog->onTimerTick();  // 4: phase 0 shows
    EXPECT_EQ(dialog->statusLine().state().showPhase0, 4);
    MainDialog::tickReentry() = 1;
    worker.progress.push_back(50);
    dialog->onTimerTick();  // inside another tick: nothing
    EXPECT_EQ(MainDialog::tickCounter(), 4u);
    EXPECT_TRUE(worker.progressChanged());
    MainDialog::tickReentry() = 0;
    for (int i = 0; i < 4; ++i) dialog->onTimerTick();  // 8: phase 1
    EXPECT_EQ(dialog->statusLine().state().showPhase0, 0);
}

TEST_F(MainDialogTest, TypedPortRules) {
    open("COM9");
    HWND combo = item(IDC_PORT_COMBO);
    const struct {
        const char* typed;
        const char* requested;
    } cases[] = {
        {"com3", "COM3"},           // known: its COM name
        {"com4", "com4"},           // unknown serial name: as typed
        {"10.0.0.7:2101", "com4"},  // not a serial name: unchanged
        {"USB Serial Port (COM3)", "COM3"},
        {"", "COM3"},
    };
    for (const auto& c : cases) {
        SetWindowTextA(combo, c.typed);
        // Sent while the user types, before the field is redrawn.
        SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_PORT_COMBO, CBN_EDITUPDATE),
                     reinterpret_cast<LPARAM>(combo));
        EXPECT_EQ(worker.requestedPort, c.requested) << c.typed;
    }
}

TEST_F(MainDialogTest, DropDownOffersPortsAndSettingsPort) {
    open("COM9");
    HWND combo = item(IDC_PORT_COMBO);
    for (int round = 0; round < 2; ++round) {
        SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_PORT_COMBO, CBN_DROPDOWN),
                     reinterpret_cast<LPARAM>(combo));
        ASSERT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 3);  // never duplicated
        char text[128];
        SendMessageA(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
        EXPECT_STREQ(text, "Communications Port (COM1)");
        SendMessageA(combo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text));
        EXPECT_STREQ(text, "COM9");
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 2);
    }
    // The Settings port does not exist: choosing it changes nothing.
    SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_PORT_COMBO, CBN_SELENDOK), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(worker.requestedPort, "COM1");
    SendMessageA(combo, CB_SETCURSEL, 1, 0);
    SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_PORT_COMBO, CBN_SELENDOK), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(worker.requestedPort, "COM3");
}

TEST_F(MainDialogTest, NoPortsListOnlyTheSettingsPort) {
    ports = PortList();
    open("COM2");
    HWND combo = item(IDC_PORT_COMBO);
    SendMessageA(dialog->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_PORT_COMBO, CBN_DROPDOWN), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 1);
}

// The About entry of the system menu opens the program's About box modally;
// a helper thread reads it and closes it again.
TEST_F(MainDialogTest, SystemMenuAboutShowsVersionLines) {
    HWND h = open();
    dialog->onAbout = [](HWND owner) { AboutBox().run(owner); };
    std::string product, legal;
    bool seen = false;
    std::thread reader([&] {
        for (int i = 0; i < 200 && !seen; ++i) {
            Sleep(25);
            HWND about = FindWindowA("#32770", "About KorvelUpdate");
            if (!about) continue;
            product = textOf(GetDlgItem(about, IDC_ABOUT_PRODUCT));
            legal = textOf(GetDlgItem(about, IDC_ABOUT_LEGAL));
            seen = true;
            PostMessageA(about, WM_COMMAND, IDOK, 0);
        }
    });
    // Any value with the low four bits set still means the About entry.
    SendMessageA(h, WM_SYSCOMMAND, IDM_ABOUTBOX | 0x3, 0);
    reader.join();
    ASSERT_TRUE(seen);
    // This test program carries the same version resource as the product.
    EXPECT_EQ(product, "KorvelUpdate  v1.11  (Rev 1)");
    EXPECT_EQ(legal, "Copyright (C) Brenholt. All rights reserved. Brenholt");
}

TEST_F(MainDialogTest, CloseStopsWorkerAndUnregisters) {
    HWND h = open();
    SendMessageA(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(worker.stops, std::vector<uint32_t>{1000});
    DestroyWindow(h);  // a modal run would do this when EndDialog returns
    EXPECT_EQ(worker.stops, (std::vector<uint32_t>{1000, 1000}));
    EXPECT_EQ(mailbox.owner(), nullptr);
    EXPECT_EQ(windowSeen.back(), nullptr);
    // Texts posted now are stored but announce nothing (the window is gone,
    // so ask the host what was posted, not the window's queue).
    host.clear();
    mailbox.PostStatus("%s", "late");
    EXPECT_EQ(host.posted(), std::vector<uint32_t>{});
}

// The modal run: the worker is stopped after the window has gone but while
// the dialog object still exists (its onWindow callback, which holds the
// token, is destroyed with it).
TEST_F(MainDialogTest, ModalRunStopsTheWorkerBeforeTheDialogGoes) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    std::vector<bool> dialogAliveAtStop;
    worker.onStop = [&] { dialogAliveAtStop.push_back(!alive.expired()); };
    INT_PTR result = runMainDialog(worker, mailbox, ports, "COM3", [token = std::move(token)](HWND h) {
        if (h) PostMessageA(h, WM_CLOSE, 0, 0);  // closes it as soon as it runs
    });
    EXPECT_EQ(result, IDCANCEL);
    // Close, destruction of the window, then the run's own stop.
    EXPECT_EQ(worker.stops, (std::vector<uint32_t>{1000, 1000, 1000}));
    EXPECT_EQ(dialogAliveAtStop, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(alive.expired()) << "the dialog object outlived the run";
}

}  // namespace
}  // namespace korvel
