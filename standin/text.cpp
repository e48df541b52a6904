/*
 * Walks UTF-8 text one code point at a time. The three public functions share the same loop:
 * decode checks the sequence at the current offset, and its length moves the offset on. They
 * differ in how they take a length of 0: counting gives up, the control search ends with false,
 * and printable substitutes and carries on.
 */
#include "text.hpp"

#include <cstdint>

namespace tarnovexilium {
namespace {

// Decodes the code point at text[at]; returns its length in bytes and sets cp, or 0 when the bytes
// there are not a well-formed sequence.
std::size_t decode(std::string_view text, std::size_t at, std::uint32_t& cp) {
    // Plain char may be signed, so without the cast bytes from 0x80 up could compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // Callers keep at below text.size(), so the subtraction cannot wrap.
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (next & 0x3Fu);
    }
    // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::optional<std::size_t> count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        std::uint32_t cp = 0;
        const std::size_t length = decode(text, at, cp);
        if (length == 0) return std::nullopt;
        at += length;
    }
    return count;
}

bool has_control_characters(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = decode(text, at, cp);
        if (length == 0) return false;
        if (is_control(cp)) return true;
        at += length;
    }
    return false;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = decode(text, at, cp);
        if (length == 0 || is_control(cp)) {
            out += "\xEF\xBF\xBD";
            // An ill-formed sequence gives up just its first byte, so E2 82 41 becomes two
            // replacements and then "A".
            at += length == 0 ? 1 : length;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace tarnovexilium
