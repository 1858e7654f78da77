/*
 * Subclasses one edit control of a dialog so that it answers reflected colour requests from its
 * ColorState, and can swap every font it is given for a fixed-pitch copy. attach stores this
 * object in a window property and installs subclassProc, which finds the object through that
 * property, so detach must run before the object goes away. The public setters change state_
 * through the markup functions. applyState then turns the brushChanged and repaintDue flags into a
 * new brush or an invalidation, and clears them.
 */
#include "ui/color_edit_win32.h"

#include "ui/win32/reflect.h"

namespace korvel {
namespace {
const char* const kSelfProperty = "KorvelColorEdit";
}

// The text colour starts as the button text colour, and since brushColor is 0 the first brush
// paints the button face.
ColorEdit::ColorEdit() : state_(GetSysColor(COLOR_BTNTEXT)) { remakeBrush(); }

ColorEdit::~ColorEdit() {
    detach();
    if (brush_) DeleteObject(brush_);
    if (font_) DeleteObject(font_);
}

bool ColorEdit::attach(HWND dialog, int id) {
    detach();
    HWND h = GetDlgItem(dialog, id);
    if (!h) return false;
    hwnd_ = h;
    // The property is set before the procedure is swapped, so the first message routed to
    // subclassProc already finds this object.
    SetPropA(h, kSelfProperty, this);
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ColorEdit::subclassProc)));
    return true;
}

void ColorEdit::detach() {
    if (!hwnd_) return;
    // When the window is already gone there is nothing to restore, and only the stored pointers
    // are cleared.
    if (IsWindow(hwnd_) && previous_) {
        SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        RemovePropA(hwnd_, kSelfProperty);
    }
    hwnd_ = nullptr;
    previous_ = nullptr;
}

LRESULT CALLBACK ColorEdit::subclassProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<ColorEdit*>(GetPropA(h, kSelfProperty));
    if (!self) return DefWindowProcA(h, message, wParam, lParam);
    if (isReflectedCtlColor(message)) {
        return reinterpret_cast<LRESULT>(self->onCtlColor(reinterpret_cast<HDC>(wParam)));
    }
    if (message == WM_SETFONT && self->fixedPitch_) {
        // A copy of the given font; the previous copy is deleted once the
        // control has let go of it.
        HFONT given = reinterpret_cast<HFONT>(wParam);
        HFONT made = self->fixedPitchOf(given);
        HFONT old = self->font_;
        self->font_ = made;
        // made is null when the copy could not be created, and the control then gets the given
        // font unchanged.
        LRESULT r = CallWindowProcA(self->previous_, h, message, made ? reinterpret_cast<WPARAM>(made) : wParam, lParam);
        if (old) DeleteObject(old);
        return r;
    }
    // previous_ is read first because detach clears it on WM_NCDESTROY, and that last message must
    // still reach the original procedure.
    WNDPROC previous = self->previous_;
    if (message == WM_NCDESTROY) self->detach();
    return CallWindowProcA(previous, h, message, wParam, lParam);
}

void ColorEdit::useFixedPitch() {
    fixedPitch_ = true;
    if (hwnd_) SendMessageA(hwnd_, WM_SETFONT, SendMessageA(hwnd_, WM_GETFONT, 0, 0), TRUE);
}

HFONT ColorEdit::fixedPitchOf(HFONT font) {
    LOGFONTA lf{};
    if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));  // what null stands for
    if (GetObjectA(font, sizeof lf, &lf) == 0) return nullptr;
    // Face, size, weight and character set stay; only the pitch and family
    // of the request change, which is what the mapper falls back on.
    lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    return CreateFontIndirectA(&lf);
}

void ColorEdit::remakeBrush() {
    if (brush_) DeleteObject(brush_);
    brushColorNow_ = state_.brushColor ? state_.brushColor : GetSysColor(COLOR_BTNFACE);
    brush_ = CreateSolidBrush(brushColorNow_);
}

void ColorEdit::applyState() {
    if (state_.brushChanged) {
        remakeBrush();
        state_.brushChanged = false;
    }
    if (state_.repaintDue) {
        if (hwnd_) InvalidateRect(hwnd_, nullptr, TRUE);
        state_.repaintDue = false;
    }
}

void ColorEdit::SetMarkupText(const char* text) {
    const char* shown = applyMarkup(state_, text);
    applyState();
    if (hwnd_) SetWindowTextA(hwnd_, shown);
}

void ColorEdit::SetBackground(ColorRef color) {
    setBackground(state_, color);
    applyState();
}

void ColorEdit::SetBlinkPhase(int showPhase0) {
    // setBlinkPhase returns false when the phase is unchanged, so repeated calls with the same
    // phase cost no repaint.
    if (setBlinkPhase(state_, showPhase0)) applyState();
}

HBRUSH ColorEdit::onCtlColor(HDC dc) {
    CellColors c = cellColors(state_, GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNTEXT));
    SetBkColor(dc, c.background);
    SetTextColor(dc, c.text);
    return brush_;
}

}  // namespace korvel
