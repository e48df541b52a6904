// The characters the window's font atlas holds. It starts with what the window's own texts need
// (Latin-1, "…", and "□", drawn for any character no font has); the texts the window is about to
// draw (a pilot's name, typed text, the account service's messages) add theirs, and the window
// rebuilds the atlas between two frames when the set has grown. A player who never sees Greek
// never pays for rasterising it.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarrydon {

// The character drawn in place of one no font has: a white square, never "?".
inline constexpr char32_t k_missing_glyph = 0x25A1;

class GlyphSet {
public:
    GlyphSet();
    // A set that holds nothing yet.
    static GlyphSet none();

    // Adds the characters of a UTF-8 text (bytes that are not UTF-8 count as U+FFFD); true when
    // any was new. Control characters and characters past U+FFFF (which the toolkit draws as
    // U+FFFD) add nothing.
    bool add_text(std::string_view utf8);
    bool add(char32_t code_point);
    bool contains(char32_t code_point) const;

    // The set as the toolkit's glyph ranges: first and last of each run, then a closing 0.
    std::vector<std::uint16_t> ranges() const;

private:
    std::bitset<0x10000> held_;
};

}  // namespace quarrydon
