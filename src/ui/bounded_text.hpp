// Texts from outside (the account service's messages, a pilot's name, the updater's progress, a
// start-up failure) bounded for drawing. The state and the status reply keep such a text whole;
// only what one frame draws of it is bounded. ImGui emits the vertices of every glyph of a wrapped
// text, also of the lines far below the window (its renderer stops early only at a line break),
// and a window's vertices are indexed with 16 bits: some 16,000 drawn characters in one window end
// the program. A player reads a few lines anyway.
//
// Two steps: a cut by characters that needs no font (so the font atlas learns only the characters
// that can be drawn, and a megabyte costs no more than a line), then a cut to a number of wrapped
// lines, measured the way ImGui lays the text out. Every cut falls between two characters.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct ImFont;

namespace quarrydon {

// Where a text too long is cut: its end, or its middle, keeping its beginning and its end (where a
// failure usually says what went wrong) around the "…".
enum class TextCut { end, middle };

// At most max_characters characters of text (at least 1), as valid UTF-8 (bytes that are not
// become U+FFFD). A longer text keeps its beginning, or its beginning and end, with one "…" in
// place of the rest, counted among the max_characters. The work is bounded by max_characters,
// not by the text's length.
std::string cap_characters(std::string_view text, std::size_t max_characters,
                           TextCut cut = TextCut::end);

// How many lines a text takes once wrapped.
using LineCount = std::function<int(std::string_view)>;

// text (valid UTF-8) when it takes at most max_lines lines (at least 1); otherwise the longest
// beginning of it that, without its trailing white space and with "…" after it, still does.
std::string fit_lines(std::string_view text, int max_lines, const LineCount& lines);

// The lines ImGui lays text out in, in font at its size, wrapped at wrap_width pixels.
int wrapped_lines(const ImFont& font, float wrap_width, std::string_view text);

// Both steps: what one frame draws of an outside text in font, wrapped at wrap_width, in at most
// max_lines lines.
std::string text_to_draw(std::string_view text, const ImFont& font, float wrap_width,
                         int max_lines);

// The characters a text to draw can hold at most, whatever the width: enough for the few lines
// of the widest window in its narrowest glyphs, and few enough that the window's texts together
// stay far below ImGui's vertex limit (four vertices a character).
inline constexpr std::size_t k_drawn_text_characters = 2000;

}  // namespace quarrydon
