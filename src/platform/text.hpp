// UTF-8 checks and the lossy conversion used for every text the launcher writes out: a message
// that holds a path or a service's words may carry bytes that are not UTF-8, and those must be
// replaced, never passed on or allowed to fail a write.
#pragma once

#include <string>
#include <string_view>

namespace quarrydon {

bool is_valid_utf8(std::string_view text);

// Each maximal invalid sequence becomes U+FFFD, the way WHATWG's decoder does it.
std::string to_valid_utf8(std::string_view text);

// For a line on a terminal: valid UTF-8 with every control character but tab replaced by U+FFFD,
// so one message always stays one line.
std::string to_printable_line(std::string_view text);

// A..Z turned to a..z; every other byte kept.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);

// Equal once A..Z are read as a..z (header names, schemes, hosts).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// text without the leading and trailing bytes that are in whitespace.
std::string_view trim(std::string_view text, std::string_view whitespace = " \t");

}  // namespace quarrydon
