// Which characters the font atlas holds, and what the fonts then draw: every character of a
// pilot's name in any script DejaVu Sans covers, the system's font for one it lacks, and a white
// square for a character no font has.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <string>

#include "platform/text.hpp"
#include "ui/glyph_set.hpp"
#include "ui/system_fonts.hpp"
#include "ui/theme.hpp"

namespace quarrydon {
namespace {

// Repairs the text before decoding, so bytes that are not UTF-8 reach the caller as replacement
// characters. If decoding still failed, the result would be empty, and a loop over it would check
// nothing.
std::u32string code_points(std::string_view text) {
    std::u32string decoded;
    if (auto result = decode_utf8(to_valid_utf8(text))) decoded = *result;
    return decoded;
}

// The cases share one set and run in order, so each expectation depends on the rows above it: "the
// same again" does not grow the set because "Polish" has just added U+0141. Moving or removing a
// row can change what the later ones should return.
TEST(GlyphSet, GrowsOnlyByNewDrawableCharacters) {
    struct Case {
        const char* name;
        std::string text;
        bool grows;
    };
    const Case cases[] = {
        {"ASCII", "Signed out. Ready to play!", false},
        {"Latin-1 and the ellipsis", "Caf\u00e9 \u00bfS\u00ed? Working\u2026", false},
        {"Polish", "\u0141ukasz", true},
        {"the same again", "\u0141", false},
        {"Cyrillic", "\u0416\u0443\u043a", true},
        {"control characters", "\t\n\x7f\u0085", false},
        {"past U+FFFF (drawn as U+FFFD)", "\U0001F600", false},
        {"bytes that are not UTF-8 (drawn as U+FFFD)", "\xff\xfe", false},
        {"Greek inside ASCII", "pilot \u03a9 one", true},
    };
    GlyphSet glyphs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(glyphs.add_text(c.text), c.grows);
        for (const char32_t cp : code_points(c.text)) {
            // Picks the characters the set must hold, leaving out C0 controls, DEL, the C1
            // controls 0x80 to 0x9F and what does not fit in 16 bits. U+0085 is skipped because it
            // is neither below 0x80 nor at least 0xA0, while the U+FFFD that stands for a bad byte
            // passes and must be present.
            if (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp >= 0xA0) && cp <= 0xFFFF) {
                EXPECT_TRUE(glyphs.contains(cp)) << static_cast<unsigned>(cp);
            }
        }
    }
    // No case contains U+4E2D, so finding it here would mean that the set holds characters nobody
    // added.
    EXPECT_FALSE(glyphs.contains(0x4E2D));
}

TEST(GlyphSet, RangesListEachRunOnceAndEndWithZero) {
    GlyphSet glyphs;
    ASSERT_TRUE(glyphs.add_text("\u0416\u0417\u0419"));  // Ж З, then a gap, then Й
    const auto ranges = glyphs.ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back(), 0);
    // The list is made of start and end pairs followed by a single zero, so its length must be
    // odd.
    ASSERT_EQ(ranges.size() % 2, 1u);
    // Both ends of a run are inclusive. The neighbours 0x416 and 0x417 share a pair, and 0x419
    // stands alone as a run that starts and ends on itself.
    const std::vector<std::uint16_t> expected_start = {0x20, 0x7E, 0xA0, 0xFF, 0x416, 0x417,
                                                       0x419, 0x419};
    EXPECT_EQ(std::vector<std::uint16_t>(ranges.begin(), ranges.begin() + 8), expected_start);
    // The bound keeps the closing zero out of the comparisons. With nine entries i takes 0, 2 and
    // 4, and the last step checks that 0x417 + 1 is less than 0x419; two runs with no gap between
    // them would have to be one.
    for (std::size_t i = 0; i + 3 < ranges.size(); i += 2) {
        EXPECT_LE(ranges[i], ranges[i + 1]);
        EXPECT_LT(ranges[i + 1] + 1, ranges[i + 2]);  // runs never touch
    }
}

TEST(WindowFonts, DrawWhatTheSetHoldsAndABoxForTheRest) {
    GlyphSet glyphs;
    const std::string name = "\u0416\u0443\u043a \u0141ukasz \u03a9\u00df";
    ASSERT_TRUE(glyphs.add_text(name));
    ASSERT_TRUE(glyphs.add_text("\u4e2d"));  // CJK: asked for, but DejaVu Sans has none
    // ImGui keeps the pointer to a range list and does not copy the list, so this vector has to
    // live until the atlas is built.
    const auto ranges = glyphs.ranges();

    ImGuiContext* context = ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const WindowFonts fonts = WindowFonts::add_to(atlas, ranges.data());
    ASSERT_TRUE(atlas.Build());
    // Comes after Build, which fills the glyph tables that the lookups below read.
    WindowFonts::draw_missing_as_box(atlas);
    for (int i = 0; i < static_cast<int>(TextStyle::count); ++i) {
        const auto style = static_cast<TextStyle>(i);
        const ImFont* font = fonts.font(style);
        SCOPED_TRACE(i);
        // Styles that show only the window's own (ASCII) words hold ASCII and the box.
        for (const char32_t cp : code_points(name))
            EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) != nullptr,
                      shows_outside_text(style) || cp < 0x80)
                << static_cast<unsigned>(cp);
        // FindGlyph answers with the font's fallback glyph where FindGlyphNoFallback would return
        // null, so the code point of the result shows that the box stands in for U+4E2D.
        const ImFontGlyph* missing = font->FindGlyph(0x4E2D);
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->Codepoint, k_missing_glyph);
        if (shows_outside_text(style)) {  // bytes that are not UTF-8
            EXPECT_EQ(font->FindGlyph(0xFFFD)->Codepoint, 0xFFFDu);
        }
    }
    // The context owns the atlas, so the font pointers end with it. ImGui makes a new context
    // current only if there is none, so one left behind would also be what the next test's GetIO
    // reaches.
    ImGui::DestroyContext(context);
}

TEST(SystemFonts, TheEmbeddedFontIsAskedFirstAndNoFontMeansNoFace) {
    struct Case {
        char32_t code_point;
        bool embedded;
    };
    const Case cases[] = {{U'A', true}, {0x0416, true}, {0x0141, true}, {0x03A9, true},
                          {0x2026, true}, {k_missing_glyph, true}, {0x4E2D, false}, {0x0378, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.code_point));
        EXPECT_EQ(embedded_font_has(c.code_point), c.embedded);
    }
    SystemFonts system;
    EXPECT_FALSE(system.face_for(0x0378).has_value());  // unassigned: no font has it
    EXPECT_FALSE(system.face_for(0x0378).has_value());  // and the answer is kept
}

// Needs a CJK font on the system (Debian: fonts-droid-fallback, which the test set-up installs).
TEST(SystemFonts, ACharacterDejaVuLacksComesFromASystemFontThatHasIt) {
    SystemFonts system;
    const auto face = system.face_for(0x4E2D);
    if (!face) GTEST_SKIP() << "no font on this system draws U+4E2D (install a CJK font)";
    EXPECT_TRUE(std::filesystem::is_regular_file(face->file)) << face->file;

    GlyphSet glyphs;
    ASSERT_TRUE(glyphs.add_text("\u4e2d\u6587 \u0416\u0443\u043a"));
    const auto fallbacks = fallback_fonts(glyphs, system);
    // One face is expected to serve both CJK characters, so there is one fallback and not one for
    // each character.
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0].face, *face);
    // U+4E2D and U+6587 are not neighbours, so each gets its own pair before the zero. The
    // Cyrillic letters are in the set too but are not listed here, because the embedded font has
    // them.
    EXPECT_EQ(fallbacks[0].ranges, (std::vector<std::uint16_t>{0x4E2D, 0x4E2D, 0x6587, 0x6587, 0}));
    EXPECT_FALSE(fallbacks[0].data.empty());

    const auto ranges = glyphs.ranges();
    ImGuiContext* context = ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const WindowFonts fonts = WindowFonts::add_to(atlas, ranges.data(), fallbacks);
    ASSERT_TRUE(atlas.Build());
    WindowFonts::draw_missing_as_box(atlas);
    // Looks for a Cyrillic letter beside the CJK ones, so that adding the fallback's glyphs to a
    // style must not cost it those of the embedded font.
    for (const TextStyle style : {TextStyle::body, TextStyle::pilot_name, TextStyle::notice}) {
        const ImFont* font = fonts.font(style);
        for (const char32_t cp : {U'\u4e2d', U'\u6587', U'\u0416'})
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr)
                << static_cast<unsigned>(cp);
    }
    ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace quarrydon
