/*
 * Renders the state of several ports on one console stream, in one of three modes. update either
 * redraws a table in place, prints the piped status lines, or prints each finished port's outcome
 * once; finish forces a last table draw. drawTable builds a whole frame from row and writes it
 * only when it differs from the previous frame. It also remembers how many rows it drew, so the
 * next frame can move the cursor back up over them. summary and outcomeLines format results
 * without touching any drawing state.
 */
#include "cli/fleet_view.h"

#include <algorithm>

#include "cli/console.h"
#include "ui/markup.h"

namespace korvel::cli {

namespace {

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    // For "  ab " the first non-blank is at 2 and the last at 3, so the length 3 - 2 + 1 = 2
    // yields "ab".
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string padded(const std::string& s, size_t width) {
    // Longer text is cut to the width, so an overlong value never pushes the later columns to the
    // right.
    if (s.size() >= width) return s.substr(0, width);
    return s + std::string(width - s.size(), ' ');
}

size_t portWidth(const std::vector<PortState>& states) {
    size_t w = 4;
    for (const PortState& s : states) w = std::max(w, s.port.size());
    // The port column is at least 4 and at most 32 wide; padded cuts longer port names to fit.
    return std::min<size_t>(w, 32);
}

}  // namespace

std::string FleetView::row(const PortState& s, size_t width, bool colour) {
    constexpr int kBar = 20;
    std::string line = padded(s.port, width) + "  " + padded(s.deviceType.empty() ? "-" : s.deviceType, 4) + "  " +
                       padded(s.component.empty() ? "-" : s.component, 16) + "  ";
    if (s.progress >= 0) {
        const int p = std::min(s.progress, 100);
        // Progress 57 gives 57 * 20 / 100 = 11 '#' and 9 '.'; values above 100 are clamped first,
        // and negative progress draws no bar.
        const int filled = p * kBar / 100;
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%%", p);
        line += "[" + std::string(filled, '#') + std::string(kBar - filled, '.') + "] " + pct;
    } else {
        // 27 blanks are the two brackets, 20 bar cells, the space and the four-character
        // percentage, so the status column lines up with rows that have a bar.
        line += std::string(kBar + 7, ' ');
    }
    const std::string text = trimmed(stripMarkup(s.status));
    line += "  ";
    const std::string ansi = colour ? ansiForMarkup(s.status) : "";
    // Colour wraps only non-empty text, and the reset ends it so the following row starts
    // uncoloured.
    if (!ansi.empty() && !text.empty()) {
        line += ansi + " " + text + " \033[0m";
    } else {
        line += text;
    }
    return line;
}

void FleetView::drawTable(const std::vector<PortState>& states) {
    const size_t width = portWidth(states);
    std::string frame;
    // Back to the first row, then every row anew.
    if (drawnRows_ > 0) frame += "\r\033[" + std::to_string(drawnRows_) + "A";
    // \033[K clears what is left of the longer previous row before the new one is written.
    for (const PortState& s : states) frame += "\r\033[K" + row(s, width, colour_) + "\n";
    // A frame that is skipped leaves drawnRows_ as it was, which still matches the rows on screen.
    if (frame == lastDrawn_) return;
    lastDrawn_ = frame;
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
    drawnRows_ = states.size();
}

void FleetView::update(const std::vector<PortState>& states, const std::vector<std::string>& lines,
                       const std::vector<PortResult>& finished) {
    switch (mode_) {
        case Mode::Table:
            drawTable(states);
            break;
        case Mode::Lines:
            for (const std::string& l : lines) std::fprintf(out_, "%s\n", l.c_str());
            if (!lines.empty()) std::fflush(out_);
            break;
        case Mode::Quiet:
            for (const PortResult& r : finished) {
                // insert fails for a port that was already reported, so a port that stays in
                // finished across calls prints its outcome only once.
                if (!reported_.insert(r.port).second) continue;
                std::fputs(outcomeLines(r).c_str(), out_);
                std::fflush(out_);
            }
            break;
    }
}

void FleetView::finish(const std::vector<PortState>& states) {
    if (mode_ == Mode::Table) {
        // Clearing the remembered frame makes the last draw happen even when nothing changed.
        lastDrawn_.clear();
        drawTable(states);
    }
}

std::string FleetView::outcomeLines(const PortResult& r) {
    std::string out = r.port + ": " + outcomeText(r) + "\n";
    // A reason is added only for an outcome other than success or no update possible, and only
    // when one is set.
    if (r.exitStatus != kExitSuccessful && r.exitStatus != kExitNoUpdatePossible && r.reason)
        out += r.port + ": " + *r.reason + "\n";
    return out;
}

std::string FleetView::summary(const std::vector<PortResult>& results) {
    size_t pw = 4, ow = 7;
    for (const PortResult& r : results) {
        pw = std::max(pw, r.port.size());
        ow = std::max(ow, r.outcome.size());
    }
    std::string out = padded("PORT", pw) + "  " + padded("OUTCOME", ow) + "  EXIT  REASON\n";
    for (const PortResult& r : results) {
        char code[8];
        std::snprintf(code, sizeof code, "%-4d", r.exitStatus);
        std::string line = padded(r.port, std::max(pw, r.port.size())) + "  " + padded(r.outcome, ow) + "  " + code;
        const bool failed = r.exitStatus != kExitSuccessful && r.exitStatus != kExitNoUpdatePossible;
        if (failed && r.reason) line += "  " + *r.reason;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace korvel::cli
