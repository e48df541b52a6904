// UTF-8 decoding by the rules of the Unicode standard's well-formed byte sequences table: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>

namespace quarrydon {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the valid sequence at text[i], or the number of bytes of the maximal invalid prefix
// (at least 1) with valid = false.
std::size_t next_sequence(std::string_view text, std::size_t i, bool& valid, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    valid = true;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    char32_t value = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            valid = false;
            return k;
        }
        const std::uint8_t b = byte(i + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            valid = false;
            return k;
        }
        value = (value << 6) | (b & 0x3F);
    }
    code = value;
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        char32_t code = 0;
        i += next_sequence(text, i, valid, code);
        if (!valid) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        char32_t code = 0;
        const std::size_t length = next_sequence(text, i, valid, code);
        if (valid)
            out.append(text.substr(i, length));
        else
            out.append(k_replacement);
        i += length;
    }
    return out;
}

std::string to_printable_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        char32_t code = 0;
        const std::size_t length = next_sequence(text, i, valid, code);
        const bool control =
            valid && ((code < 0x20 && code != '\t') || code == 0x7F ||
                      (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029);
        if (valid && !control)
            out.append(text.substr(i, length));
        else
            out.append(k_replacement);
        i += length;
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view text, std::string_view whitespace) {
    const auto first = text.find_first_not_of(whitespace);
    // An empty result still points into text: callers keep views of a buffer they own.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

}  // namespace quarrydon
