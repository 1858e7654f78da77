/*
 * Carries out the markup and colour-state operations on a plain ColorState with no window calls,
 * only setting brushChanged and repaintDue for the caller to act on.
 */
#include "ui/markup.h"

namespace korvel {

bool setBackground(ColorState& state, ColorRef color) {
    state.phase0Background = color;
    state.phase1Background = color;
    state.brushColor = color;
    state.brushChanged = true;
    state.repaintDue = true;
    return true;
}

bool setBlinkPhase(ColorState& state, int showPhase0) {
    if (state.showPhase0 == showPhase0) {
        return false;
    }
    state.showPhase0 = showPhase0;
    state.repaintDue = true;
    return true;
}

const char* applyMarkup(ColorState& state, const char* text) {
    if (text == nullptr) {
        return "";
    }
    // Text that does not start with a brace has no markup, so it is shown whole and the state is
    // left untouched.
    if (text[0] != '{') {
        return text;
    }
    // Capital letters pick the current colour, and digits or lower-case letters store it. For
    // example, "{R0G1}x" makes phase 0 red and phase 1 green and returns "x", while "{b}" clears
    // both backgrounds, because current starts at 0.
    ColorRef current = 0;
    for (const char* p = text + 1; *p != '\0'; ++p) {
        switch (*p) {
        case 'R': current = kMarkupRed; break;
        case 'G': current = kMarkupGreen; break;
        case 'Y': current = kMarkupYellow; break;
        case 'B': current = kMarkupCyan; break;
        case 'W': current = kMarkupWhite; break;
        case '-': current = 0; break;
        case '0': state.phase0Background = current; break;
        case '1': state.phase1Background = current; break;
        case 'b':
            state.phase0Background = current;
            state.phase1Background = current;
            break;
        case 't': state.phase0TextColor = current; break;
        // Only 'w' reaches setBackground, so it is the only markup that sets brushChanged or
        // repaintDue.
        case 'w': setBackground(state, current); break;
        case '}': return p + 1;
        default: break;  // anything else has no effect
        }
    }
    // No closing brace: the whole rest was markup, nothing is shown.
    return "";
}

CellColors cellColors(const ColorState& state, ColorRef buttonFace, ColorRef buttonText) {
    if (state.showPhase0 != 0) {
        return {state.phase0Background ? state.phase0Background : buttonFace, state.phase0TextColor};
    }
    // Phase 1 always takes the button text colour, and only phase 0 has a text colour of its own.
    return {state.phase1Background ? state.phase1Background : buttonFace, buttonText};
}

std::string stripMarkup(const char* text) {
    ColorState scratch;
    return applyMarkup(scratch, text);
}

}  // namespace korvel
