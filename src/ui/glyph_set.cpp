/*
 * Keeps one bit for each code point up to U+FFFF and turns the set bits into runs for the font
 * atlas. add_text decodes a text and passes its characters to add; true from either means that
 * ranges() now gives a different list.
 */
#include "ui/glyph_set.hpp"

#include <string>

#include "platform/text.hpp"

namespace quarrydon {

GlyphSet::GlyphSet() {
    for (char32_t c = 0x20; c <= 0x7E; ++c) held_.set(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c) held_.set(c);
    held_.set(0x2026);  // "…"
    held_.set(k_missing_glyph);
    held_.set(0xFFFD);  // what the toolkit reads bytes that are not UTF-8 as
}

GlyphSet GlyphSet::none() {
    GlyphSet empty;
    empty.held_.reset();
    return empty;
}

bool GlyphSet::add(char32_t code_point) {
    // The upper limit also keeps the index inside the bitset, whose test and set throw past its
    // end.
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) || code_point > 0xFFFF)
        return false;
    // Surrogates are halves of UTF-16 pairs, not characters.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    if (held_.test(code_point)) return false;
    held_.set(code_point);
    return true;
}

bool GlyphSet::add_text(std::string_view utf8) {
    bool grown = false;
    // Most texts are plain ASCII, which the set always holds.
    bool ascii = true;
    for (const char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return false;
    const auto code_points = decode_utf8(to_valid_utf8(utf8));
    if (!code_points) return false;
    // add has to stand first: with grown in front, the short circuit would skip every character
    // after the first new one.
    for (const char32_t c : *code_points) grown = add(c) || grown;
    return grown;
}

bool GlyphSet::contains(char32_t code_point) const {
    return code_point < held_.size() && held_.test(code_point);
}

std::vector<std::uint16_t> GlyphSet::ranges() const {
    std::vector<std::uint16_t> ranges;
    std::size_t c = 1;  // 0 ends the list, so it is never a range's start
    while (c < held_.size()) {
        if (!held_.test(c)) {
            ++c;
            continue;
        }
        // With only A, B, C and E held, the list is 0x41, 0x43, 0x45, 0x45, 0.
        const std::size_t first = c;
        while (c + 1 < held_.size() && held_.test(c + 1)) ++c;
        ranges.push_back(static_cast<std::uint16_t>(first));
        ranges.push_back(static_cast<std::uint16_t>(c));
        ++c;
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace quarrydon
