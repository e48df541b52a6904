// UTF-8 checks and the lossy conversion used for every text the launcher writes out: a message
// that holds a path or a service's words may carry bytes that are not UTF-8, and those must be
// replaced, never passed on or allowed to fail a write. Also the one UTF-8 decoder and encoder and
// the ASCII helpers that the parsers (URL, domain, HTTP head) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrydon {

bool is_valid_utf8(std::string_view text);

// Each maximal invalid sequence becomes U+FFFD, the way WHATWG's decoder does it.
std::string to_valid_utf8(std::string_view text);

// For a line on a terminal: valid UTF-8 with every control character but tab replaced by U+FFFD,
// so one message always stays one line.
std::string to_printable_line(std::string_view text);

// The code points of text, or nullopt when text is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// code points to UTF-8; each must be a Unicode scalar value (at most U+10FFFF, no surrogate).
std::string encode_utf8(std::u32string_view code_points);

// ASCII classes. They take an int so that a byte read as unsigned char and a parser's end-of-input
// marker (-1) need no cast; bytes above 0x7F belong to none of them.
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A..Z turned to a..z; every other byte kept.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);

// Equal once A..Z are read as a..z (header names, schemes, hosts).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// text without the leading and trailing bytes that are in whitespace.
std::string_view trim(std::string_view text, std::string_view whitespace = " \t");

// The parts of text between separators, empty ones included: n separators give n + 1 parts. The
// parts are views into text.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace quarrydon
