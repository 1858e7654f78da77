/*
 * Shows the About dialog. `run` reads the program's version resource into two text lines and
 * passes their address through `DialogBoxParamA`. `aboutProc` copies them into the dialog's two
 * text items on `WM_INITDIALOG`. The lines stay on `run`'s stack, which outlives the modal dialog.
 */
#include "app/about_box_win32.h"

#include <string>

#include "app/version_info.h"
#include "ui/win32/resource.h"

namespace korvel {
namespace {

struct AboutLines {
    std::string product;
    std::string legal;
};

INT_PTR CALLBACK aboutProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* lines = reinterpret_cast<const AboutLines*>(lParam);
        SetDlgItemTextA(h, IDC_ABOUT_PRODUCT, lines->product.c_str());
        SetDlgItemTextA(h, IDC_ABOUT_LEGAL, lines->legal.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        // OK or Cancel closes the box, and that button's id becomes the value `run` returns.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(h, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

INT_PTR AboutBox::run(HWND owner) {
    VersionInfo info;  // the program file, first translation
    AboutLines lines{productLine(info), legalLine(info)};
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_ABOUTBOX), owner, aboutProc,
                           reinterpret_cast<LPARAM>(&lines));
}

}  // namespace korvel
