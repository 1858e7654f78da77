// The brace markup at the start of a status text ("{Yb}   connecting ...")
// and the colour state of a control that shows such texts. Portable: the
// system colours come from the caller, and the caller does the painting when
// the state says it is due.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// A Windows colour reference: 0x00BBGGRR.
using ColorRef = uint32_t;

constexpr ColorRef rgbColor(uint8_t r, uint8_t g, uint8_t b) {
    return ColorRef{r} | (ColorRef{g} << 8) | (ColorRef{b} << 16);
}

inline constexpr ColorRef kMarkupRed = rgbColor(255, 0, 0);
inline constexpr ColorRef kMarkupGreen = rgbColor(0, 255, 0);
inline constexpr ColorRef kMarkupYellow = rgbColor(255, 255, 0);
inline constexpr ColorRef kMarkupCyan = rgbColor(0, 255, 255);
inline constexpr ColorRef kMarkupWhite = rgbColor(255, 255, 255);

// The colours of one control. Backgrounds use 0 for "none" (button face);
// the text colour is taken as is, so 0 is black there.
struct ColorState {
    // systemTextColor: the button text colour, read once when the control is made.
    explicit ColorState(ColorRef systemTextColor = 0) : phase0TextColor(systemTextColor) {}

    ColorRef phase0Background = 0;
    ColorRef phase1Background = 0;
    ColorRef phase0TextColor;
    // Non-zero: the phase 0 colours show; zero: phase 1.
    int showPhase0 = 0;
    // The colour of the brush that paints the rest of the control; 0 = none.
    ColorRef brushColor = 0;

    // Set by the operations below, cleared by the caller once it has acted.
    // brushChanged: make a new brush of brushColor (button face when 0).
    bool brushChanged = false;
    // repaintDue: invalidate the whole control with erasing.
    bool repaintDue = false;
};

// Brush and both phase backgrounds := color; always due for a repaint, so
// always true.
bool setBackground(ColorState& state, ColorRef color);

// Switches the shown phase; true (and repaintDue set) only when it changed.
bool setBlinkPhase(ColorState& state, int showPhase0);

// Carries out the markup block at the start of text, if any, and returns the
// text the control shows (a pointer into text, or "" for null text or a block
// without its closing brace).
const char* applyMarkup(ColorState& state, const char* text);

// The colours for painting the text cells in the current phase.
struct CellColors {
    ColorRef background;
    ColorRef text;
};
CellColors cellColors(const ColorState& state, ColorRef buttonFace, ColorRef buttonText);

// The text as a control would show it, without its markup block.
std::string stripMarkup(const char* text);
inline std::string stripMarkup(const std::string& text) { return stripMarkup(text.c_str()); }

}  // namespace korvel
