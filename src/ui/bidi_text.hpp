// The order in which a text from outside (a pilot's name, the account service's message) is drawn.
// The toolkit draws characters left to right as they are stored, so an Arabic or Hebrew name
// would read backwards and Arabic letters would stand unjoined. Each line here is reordered into
// visual order and its Arabic letters replaced by their joined presentation forms, which DejaVu
// Sans has. A line's direction comes from its first strong character, so a Latin sentence that
// quotes an Arabic name stays left to right and a mixed name reads as a browser shows it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quarrydon {

// Given the rest of a line in logical order (shaped, UTF-8), the number of its bytes that fit on
// one drawn line; at least one character is always taken.
using FirstLineFit = std::function<std::size_t(std::string_view rest)>;

// utf8 as drawn: each '\n'-separated line in visual order, Arabic shaped, characters past U+FFFF
// (which the toolkit cannot draw) as the missing-glyph square, bytes that are not UTF-8 as
// U+FFFD. With fit, a line holding right-to-left text is broken into drawn lines before it is
// reordered, so that a wrapped right-to-left paragraph starts on the first line; the result then
// holds those breaks as '\n'. Left-to-right lines are left for the toolkit to wrap.
std::string visual_order(std::string_view utf8, const FirstLineFit& fit = {});

}  // namespace quarrydon
