#include "ui/bounded_text.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "platform/text.hpp"

namespace quarrydon {
namespace {

// A character takes at most four bytes in UTF-8.
constexpr std::size_t k_max_character_bytes = 4;

std::u32string characters_of(std::string_view text) {
    return decode_utf8(to_valid_utf8(text)).value_or(std::u32string());
}

// The first count characters of text, reading no more of it than they can take. One character's
// worth of bytes more than needed, so that a character the slice cuts in two lies past the count.
std::u32string head_characters(std::string_view text, std::size_t count) {
    std::u32string head = characters_of(text.substr(0, k_max_character_bytes * (count + 1)));
    if (head.size() > count) head.resize(count);
    return head;
}

// The last count characters of text, likewise.
std::u32string tail_characters(std::string_view text, std::size_t count) {
    const std::size_t slice = k_max_character_bytes * (count + 1);
    if (text.size() > slice) {
        text.remove_prefix(text.size() - slice);
        // The slice may begin inside a character: its remaining bytes are no character of their own.
        for (int i = 0; i < 3 && !text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80;
             ++i)
            text.remove_prefix(1);
    }
    std::u32string tail = characters_of(text);
    if (tail.size() > count) tail.erase(0, tail.size() - count);
    return tail;
}

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string cap_characters(std::string_view text, std::size_t max_characters, TextCut cut) {
    max_characters = std::max<std::size_t>(max_characters, 1);
    // A text of no more bytes than this is read whole; a longer one has more characters than the
    // cap keeps.
    if (text.size() <= k_max_character_bytes * (max_characters + 1)) {
        std::string valid = to_valid_utf8(text);
        if (valid.size() <= max_characters || characters_of(valid).size() <= max_characters)
            return valid;
    }
    const std::size_t kept = max_characters - 1;  // the "…" is one of them
    const std::size_t tail = cut == TextCut::middle ? kept / 3 : 0;
    std::u32string drawn = head_characters(text, kept - tail);
    drawn += U'\u2026';
    if (tail > 0) drawn += tail_characters(text, tail);
    return encode_utf8(drawn);
}

std::string fit_lines(std::string_view text, int max_lines, const LineCount& lines) {
    max_lines = std::max(max_lines, 1);
    if (lines(text) <= max_lines) return std::string(text);

    // Where each character starts, and the text's end.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    auto cut_after = [&](std::size_t characters) {
        std::string_view head = text.substr(0, starts[characters]);
        while (!head.empty() && is_trailing_space(head.back())) head.remove_suffix(1);
        return std::string(head) + "\u2026";
    };
    // More characters never take fewer lines. The "…" alone takes one line; the whole text does
    // not fit: search between them for the most characters that do.
    std::size_t fits = 0;
    std::size_t too_many = starts.size() - 1;
    while (too_many - fits > 1) {
        const std::size_t middle = fits + (too_many - fits) / 2;
        if (lines(cut_after(middle)) <= max_lines)
            fits = middle;
        else
            too_many = middle;
    }
    return cut_after(fits);
}

int wrapped_lines(const ImFont& font, float wrap_width, std::string_view text) {
    const ImVec2 size = font.CalcTextSizeA(font.FontSize, FLT_MAX, wrap_width, text.data(),
                                           text.data() + text.size());
    return static_cast<int>(std::lround(size.y / font.FontSize));
}

std::string text_to_draw(std::string_view text, const ImFont& font, float wrap_width,
                         int max_lines) {
    return fit_lines(cap_characters(text, k_drawn_text_characters), max_lines,
                     [&](std::string_view candidate) {
                         return wrapped_lines(font, wrap_width, candidate);
                     });
}

}  // namespace quarrydon
