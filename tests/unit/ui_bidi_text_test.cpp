// The order in which names and notices are drawn: right-to-left runs reversed, Arabic letters in
// their joined forms, a line's direction taken from its first strong character, and characters
// the toolkit cannot draw turned into the missing-glyph square.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"
#include "ui/bidi_text.hpp"
#include "ui/system_fonts.hpp"

namespace quarrydon {
namespace {

std::string hex(std::string_view utf8) {
    std::string out;
    const auto decoded = decode_utf8(utf8);
    if (!decoded) return "(not UTF-8)";
    for (const char32_t c : *decoded) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(c));
        out += buffer;
    }
    return out;
}

TEST(VisualOrder, DrawsEachLineInReadingOrder) {
    struct Case {
        const char* name;
        std::string logical;
        std::string visual;
    };
    const Case cases[] = {
        {"ASCII", "Signed in as Ace (42)", "Signed in as Ace (42)"},
        {"Latin-1 and Cyrillic", "Caf\u00e9 \u0416\u0443\u043a", "Caf\u00e9 \u0416\u0443\u043a"},
        {"Hebrew", "\u05e9\u05dc\u05d5\u05dd", "\u05dd\u05d5\u05dc\u05e9"},
        // طيار محمد: ط initial, ي medial, ا final, ر alone (ا does not join to its left); م
        // initial, ح medial, م medial, د final; then the whole line read right to left.
        {"Arabic, joined", "\u0637\u064a\u0627\u0631 \u0645\u062d\u0645\u062f",
         "\ufeaa\ufee4\ufea4\ufee3 \ufead\ufe8e\ufef4\ufec3"},
        {"Latin first: the line stays left to right", "Pilot \u0637\u064a\u0627\u0631",
         "Pilot \ufead\ufe8e\ufef4\ufec3"},
        {"Arabic first: Latin run at the left end", "\u0645\u062d\u0645\u062f MK2",
         "MK2 \ufeaa\ufee4\ufea4\ufee3"},
        {"digits at the end of a Hebrew name", "\u05d8\u05d9\u05d9\u05e1 42",
         "42 \u05e1\u05d9\u05d9\u05d8"},
        {"a number inside Hebrew keeps its order",
         "\u05e9\u05dc\u05d5\u05dd 123 \u05e2\u05d5\u05dc\u05dd",
         "\u05dd\u05dc\u05d5\u05e2 123 \u05dd\u05d5\u05dc\u05e9"},
        {"Arabic-Indic digits inside Arabic", "\u0645\u062d\u0645\u062f \u0661\u0662",
         "\u0661\u0662 \ufeaa\ufee4\ufea4\ufee3"},
        {"brackets mirror in a right-to-left line", "(\u05e9\u05dc\u05d5\u05dd)",
         "(\u05dd\u05d5\u05dc\u05e9)"},
        {"a Latin sentence quoting a Hebrew name", "Welcome back, \u05e9\u05dc\u05d5\u05dd!",
         "Welcome back, \u05dd\u05d5\u05dc\u05e9!"},
        {"each line has its own direction", "\u05e9\u05dc\u05d5\u05dd\nPilot 7",
         "\u05dd\u05d5\u05dc\u05e9\nPilot 7"},
        {"past U+FFFF: the square", "Ace \U0001F600", "Ace \u25a1"},
        {"past U+FFFF inside Hebrew", "\u05e9\u05dc\u05d5\u05dd \U0001F600",
         "\u25a1 \u05dd\u05d5\u05dc\u05e9"},
        {"bytes that are not UTF-8", "Ace\xff", "Ace\ufffd"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(visual_order(c.logical)), hex(c.visual));
    }
}

TEST(VisualOrder, WrapsRightToLeftTextBeforeReorderingEachLine) {
    // Room for one word a line (up to and including its space).
    const FirstLineFit one_word = [](std::string_view rest) {
        const std::size_t space = rest.find(' ');
        return space == std::string_view::npos ? rest.size() : space + 1;
    };
    // אחד שתים שלוש: the first word read first, on the top line.
    EXPECT_EQ(hex(visual_order("\u05d0\u05d7\u05d3 \u05e9\u05ea\u05d9\u05dd "
                               "\u05e9\u05dc\u05d5\u05e9",
                               one_word)),
              hex("\u05d3\u05d7\u05d0\n\u05dd\u05d9\u05ea\u05e9\n\u05e9\u05d5\u05dc\u05e9"));
    // Shaping happens before the break: a word keeps its joined forms on its own line.
    EXPECT_EQ(hex(visual_order("\u0637\u064a\u0627\u0631 \u0645\u062d\u0645\u062f", one_word)),
              hex("\ufead\ufe8e\ufef4\ufec3\n\ufeaa\ufee4\ufea4\ufee3"));
    // Left-to-right text is left for the toolkit to wrap.
    EXPECT_EQ(visual_order("Caf\u00e9 au lait", one_word), "Caf\u00e9 au lait");
    // A fit that takes nothing still moves on by one character.
    const FirstLineFit nothing = [](std::string_view) { return std::size_t{0}; };
    EXPECT_EQ(hex(visual_order("\u05d0\u05d1", nothing)), hex("\u05d0\n\u05d1"));
}

TEST(VisualOrder, ShapedArabicIsInTheEmbeddedFont) {
    const auto shaped =
        decode_utf8(visual_order("\u0637\u064a\u0627\u0631 \u0645\u062d\u0645\u062f "
                                 "\u0644\u0627 \u0639\u0644\u064a"));
    ASSERT_TRUE(shaped);
    for (const char32_t c : *shaped) EXPECT_TRUE(embedded_font_has(c)) << std::hex << unsigned(c);
}

}  // namespace
}  // namespace quarrydon
