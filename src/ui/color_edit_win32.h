// An edit control of the dialog template that paints its own colours, chosen
// by the brace markup of the texts it shows. Two colour phases, switched by
// SetBlinkPhase, make a status text blink. The dialog reflects the control's
// colour requests to it (see win32/reflect.h).
#pragma once

#include <windows.h>

#include "ui/markup.h"

namespace korvel {

class ColorEdit {
public:
    ColorEdit();
    ~ColorEdit();
    ColorEdit(const ColorEdit&) = delete;
    ColorEdit& operator=(const ColorEdit&) = delete;

    // Takes over control id of dialog: subclasses it to answer the reflected
    // colour requests. False when there is no such control.
    bool attach(HWND dialog, int id);
    // Gives the control back (done before the window goes away).
    void detach();
    HWND hwnd() const { return hwnd_; }

    // From now on the control shows every font it is given (by the dialog,
    // also after a change of scale) as a fixed-pitch request of the same
    // face and size, so the font mapper picks a monospaced face where that
    // face is missing. Applies to the current font at once.
    void useFixedPitch();

    // Interprets a markup block at the start of text and shows the rest;
    // null shows nothing.
    void SetMarkupText(const char* text);
    // Whole control (brush and both text-cell backgrounds) in color; 0 is
    // the button face. Repaints at once.
    void SetBackground(ColorRef color);
    // Shows phase 0 (non-zero) or phase 1 (zero); repaints only on a change.
    void SetBlinkPhase(int showPhase0);

    // The colour request: sets the text-cell colours in dc, returns the brush.
    HBRUSH onCtlColor(HDC dc);

    const ColorState& state() const { return state_; }
    ColorRef brushColor() const { return brushColorNow_; }

private:
    static LRESULT CALLBACK subclassProc(HWND, UINT, WPARAM, LPARAM);
    void remakeBrush();
    void applyState();
    HFONT fixedPitchOf(HFONT font);

    HWND hwnd_ = nullptr;
    WNDPROC previous_ = nullptr;
    ColorState state_;
    HBRUSH brush_ = nullptr;
    ColorRef brushColorNow_ = 0;  // what brush_ paints (resolved button face when 0)
    bool fixedPitch_ = false;
    HFONT font_ = nullptr;  // the fixed-pitch font made for the control (owned)
};

}  // namespace korvel
