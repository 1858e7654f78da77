/*
 * Tests the status-text markup: applyMarkup reads a block in braces at the very start of a text,
 * sets the colours it names in a ColorState and returns the text after the block, while
 * setBlinkPhase, setBackground and cellColors decide what is painted and when a repaint is due.
 * The table test runs each case on a fresh state, optionally after a "before" text, so colours
 * that persist from one text to the next are checked too. stripMarkup is checked as the plain-text
 * counterpart that drops the same leading block.
 */
#include "ui/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace korvel {
namespace {

constexpr ColorRef kButtonText = 0x00121314;  // stands in for the system's
constexpr ColorRef kButtonFace = 0x00C0C0C0;

// Packs the four colour fields into one tuple, so a single EXPECT_EQ compares them all and a
// failure prints all four.
auto colors(const ColorState& s) {
    return std::make_tuple(s.phase0Background, s.phase1Background, s.phase0TextColor, s.brushColor);
}

// The expected colours are read after c.text is applied; brushChanged is also what repaintDue must
// be, since the loop checks both against it.
struct Case {
    const char* name;
    const char* before;  // applied first (null: fresh control)
    const char* text;
    std::string shown;
    ColorRef phase0, phase1, textColor, brush;
    bool brushChanged;
};

TEST(Markup, Texts) {
    // 0 is what an unset background or brush reads; as a text colour it is black, which the "{-t}"
    // case expects instead of the default txt.
    const ColorRef none = 0, txt = kButtonText;
    const ColorRef red = rgbColor(255, 0, 0), green = rgbColor(0, 255, 0), yellow = rgbColor(255, 255, 0);
    const ColorRef cyan = rgbColor(0, 255, 255);
    const Case cases[] = {
        {"null text", nullptr, nullptr, "", none, none, txt, none, false},
        {"no markup", nullptr, "plain", "plain", none, none, txt, none, false},
        {"steady green", nullptr, "{Gb}   Update successful", "   Update successful", green, green, txt, none, false},
        {"red flashing", nullptr, "{R0-1}   ERROR, update failed !!!", "   ERROR, update failed !!!", red, none,
         txt, none, false},
        {"yellow in phase 0 only", nullptr, "{Y0}x", "x", yellow, none, txt, none, false},
        {"empty block", "{Gb}", "{}rest", "rest", green, green, txt, none, false},
        {"bare b resets both backgrounds", "{Gb}", "{b}", "", none, none, txt, none, false},
        {"closing brace missing", nullptr, "{Gb", "", green, green, txt, none, false},
        {"colours persist without markup", "{Gb}", "next text", "next text", green, green, txt, none, false},
        {"brace not first is literal", "{Gb}", " {Rb}x", " {Rb}x", green, green, txt, none, false},
        {"minus then t makes the text black", nullptr, "{-t}", "", none, none, 0, none, false},
        {"text colour", nullptr, "{Rt}a", "a", none, none, red, none, false},
        {"whole area cyan, shown from the line break", nullptr, "{Bw}\r\nPackage\r\n", "\r\nPackage\r\n", cyan, cyan,
         txt, cyan, true},
        {"reset to default", "{Bw}", "{-wb}", "", none, none, txt, none, true},
        {"other characters ignored", nullptr, "{ Gx9{ b}z", "z", green, green, txt, none, false},
        {"colour starts as none in every block", "{G}", "{b}", "", none, none, txt, none, false},
        {"only the first closing brace ends the block", nullptr, "{Gb}}", "}", green, green, txt, none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new state whose default text colour is kButtonText.
        ColorState s(kButtonText);
        if (c.before) {
            applyMarkup(s, c.before);
        }
        // Clears the flags that "before" may have set, so only c.text decides them: in "reset to
        // default", "{Bw}" sets brushChanged, it is cleared here, and "{-wb}" must set it again.
        s.brushChanged = s.repaintDue = false;
        const char* shown = applyMarkup(s, c.text);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(std::string(shown), c.shown);
        EXPECT_EQ(colors(s), std::make_tuple(c.phase0, c.phase1, c.textColor, c.brush));
        EXPECT_EQ(s.brushChanged, c.brushChanged);
        EXPECT_EQ(s.repaintDue, c.brushChanged);
        // None of these texts moves the blink phase; the phase test below moves it with
        // setBlinkPhase.
        EXPECT_EQ(s.showPhase0, 0);
    }
}

TEST(Markup, ShownTextPointsIntoTheGivenText) {
    ColorState s;
    const char* text = "{Yb}abc";
    // No copy is made: "{Yb}" is four characters, so the shown text starts four bytes into the
    // caller's buffer.
    EXPECT_EQ(applyMarkup(s, text), text + 4);
}

TEST(Markup, BlinkPhaseRepaintsOnlyOnChange) {
    ColorState s(kButtonText);
    // It reports true only when the phase changes (0 to 4, 4 to 0), sets repaintDue then, and
    // never touches brushChanged.
    EXPECT_FALSE(setBlinkPhase(s, 0));
    EXPECT_FALSE(s.repaintDue);
    EXPECT_TRUE(setBlinkPhase(s, 4));
    EXPECT_TRUE(s.repaintDue);
    EXPECT_EQ(s.showPhase0, 4);
    s.repaintDue = false;
    EXPECT_FALSE(setBlinkPhase(s, 4));
    EXPECT_FALSE(s.repaintDue);
    EXPECT_TRUE(setBlinkPhase(s, 0));
    EXPECT_FALSE(s.brushChanged);
}

TEST(Markup, SetBackgroundAlwaysRepaints) {
    ColorState s(kButtonText);
    // Returns true and flags a repaint even for 0, the value an unset background already reads.
    EXPECT_TRUE(setBackground(s, 0));
    EXPECT_TRUE(s.brushChanged);
    EXPECT_TRUE(s.repaintDue);
    EXPECT_TRUE(setBackground(s, kMarkupWhite));
    // White goes to both phase backgrounds and the brush, while the text colour stays the default.
    EXPECT_EQ(colors(s), std::make_tuple(kMarkupWhite, kMarkupWhite, kButtonText, kMarkupWhite));
}

TEST(Markup, CellColorsPerPhase) {
    ColorState s(kButtonText);
    // Red background in phase 0 only, yellow text; showPhase0 is still 0 here, so the next call
    // reads the phase-1 colours.
    applyMarkup(s, "{R0-1Yt}");
    // Phase 1: the system text colour always; no background means button face.
    auto p1 = cellColors(s, kButtonFace, kButtonText);
    EXPECT_EQ(p1.background, kButtonFace);
    EXPECT_EQ(p1.text, kButtonText);
    // A nonzero showPhase0 selects the phase-0 colours: the red background and the yellow text set
    // above.
    setBlinkPhase(s, 4);
    auto p0 = cellColors(s, kButtonFace, kButtonText);
    EXPECT_EQ(p0.background, kMarkupRed);
    EXPECT_EQ(p0.text, kMarkupYellow);
    // A black phase-0 text colour stays black.
    applyMarkup(s, "{-t}");
    // showPhase0 is still 4 here, so this reads the phase-0 text colour that "{-t}" just set.
    EXPECT_EQ(cellColors(s, kButtonFace, kButtonText).text, 0u);
}

TEST(Markup, ColourValuesAreColorRefs) {
    // Colours are stored as 0x00BBGGRR, red in the low byte, so yellow (red plus green) is
    // 0x0000FFFF.
    EXPECT_EQ(kMarkupRed, 0x000000FFu);
    EXPECT_EQ(kMarkupGreen, 0x0000FF00u);
    EXPECT_EQ(kMarkupCyan, 0x00FFFF00u);
    EXPECT_EQ(kMarkupYellow, 0x0000FFFFu);
    EXPECT_EQ(kMarkupWhite, 0x00FFFFFFu);
}

TEST(Markup, StripMarkup) {
    // Only a block at the start goes: later braces stay, null gives an empty string, and a text
    // that is all markup gives one too.
    EXPECT_EQ(stripMarkup("{Yb}   connecting ..."), "   connecting ...");
    EXPECT_EQ(stripMarkup("plain {x}"), "plain {x}");
    EXPECT_EQ(stripMarkup(nullptr), "");
    EXPECT_EQ(stripMarkup(std::string("{R0-1}")), "");
}

}  // namespace
}  // namespace korvel
