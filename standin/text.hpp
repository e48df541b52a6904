// UTF-8 as the account rules need it: lengths are counted in code points, and only well-formed
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) counts as text. Log lines get a
// printable form so that one entry always stays one line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnovexilium {

// The number of code points, or nothing when text is not well-formed UTF-8.
std::optional<std::size_t> count_code_points(std::string_view text);

// True when text holds a C0 or C1 control character or DEL (text must be well-formed UTF-8).
bool has_control_characters(std::string_view text);

// Well-formed UTF-8 with every ill-formed byte and every control character replaced by U+FFFD.
std::string printable(std::string_view text);

}  // namespace tarnovexilium
