#include "ui/bidi_text.hpp"

#include <fribidi.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/text.hpp"
#include "ui/glyph_set.hpp"

namespace quarrydon {
namespace {

// Reordering and Arabic joining into presentation forms; mirroring ("(" in a right-to-left run
// drawn as ")") comes with the default flags.
constexpr FriBidiFlags k_flags = FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC;

std::size_t code_points_in(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string to_utf8(const std::vector<FriBidiChar>& text, std::size_t from, std::size_t count) {
    std::u32string part;
    part.reserve(count);
    for (std::size_t i = from; i < from + count; ++i) part += static_cast<char32_t>(text[i]);
    return encode_utf8(part);
}

FriBidiStrIndex index(std::size_t i) { return static_cast<FriBidiStrIndex>(i); }

// One '\n'-free line: in visual order, broken into drawn lines by fit when it holds
// right-to-left text.
std::string visual_line(std::u32string_view logical, const FirstLineFit& fit) {
    std::vector<FriBidiChar> line(logical.begin(), logical.end());
    for (FriBidiChar& c : line)
        if (c > 0xFFFF) c = k_missing_glyph;
    const std::size_t size = line.size();
    // Names and notices are short; a line longer than fribidi's index type is drawn as stored.
    if (size > static_cast<std::size_t>(INT_MAX / 2)) return to_utf8(line, 0, size);
    const FriBidiStrIndex len = index(size);
    std::vector<FriBidiCharType> types(size);
    fribidi_get_bidi_types(line.data(), len, types.data());
    // Without a right-to-left character there is nothing to reorder or join.
    if (std::none_of(types.begin(), types.end(),
                     [](FriBidiCharType t) { return FRIBIDI_IS_RTL(t); }))
        return to_utf8(line, 0, size);

    std::vector<FriBidiBracketType> brackets(size);
    fribidi_get_bracket_types(line.data(), len, types.data(), brackets.data());
    std::vector<FriBidiLevel> levels(size);
    FriBidiParType direction = FRIBIDI_PAR_ON;  // from the first strong character
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &direction,
                                            levels.data()) == 0)
        return to_utf8(line, 0, size);
    std::vector<FriBidiArabicProp> joining(size);
    fribidi_get_joining_types(line.data(), len, joining.data());
    fribidi_join_arabic(types.data(), len, levels.data(), joining.data());
    fribidi_shape(k_flags, levels.data(), len, joining.data(), line.data());

    // Breaks are chosen on the shaped text in logical order, then each drawn line is reordered on
    // its own: reordering the whole paragraph first would put its last words on the first line.
    std::string drawn;
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = size;
        std::size_t next = size;
        if (fit) {
            const std::string rest = to_utf8(line, start, size - start);
            const std::size_t fits = std::min(fit(rest), rest.size());
            end = start +
                  std::max<std::size_t>(1, code_points_in(std::string_view(rest).substr(0, fits)));
            end = std::min(end, size);
            next = end;
            // The spaces at a break belong to neither drawn line.
            while (next < size && line[next] == U' ') ++next;
            while (end > start + 1 && line[end - 1] == U' ') --end;
        }
        if (!drawn.empty()) drawn += '\n';
        std::vector<FriBidiChar> visual = line;
        if (fribidi_reorder_line(k_flags, types.data(), index(end - start), index(start), direction,
                                 levels.data(), visual.data(), nullptr) == 0)
            visual = line;
        drawn += to_utf8(visual, start, end - start);
        start = next;
    }
    return drawn;
}

}  // namespace

std::string visual_order(std::string_view utf8, const FirstLineFit& fit) {
    // Most texts are plain ASCII, which holds no right-to-left character.
    if (std::all_of(utf8.begin(), utf8.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(utf8);
    const auto decoded = decode_utf8(to_valid_utf8(utf8));
    if (!decoded) return std::string(utf8);
    std::string drawn;
    std::size_t line_start = 0;
    while (true) {
        const std::size_t line_end = decoded->find(U'\n', line_start);
        drawn += visual_line(
            std::u32string_view(*decoded).substr(line_start, line_end - line_start), fit);
        if (line_end == std::u32string::npos) break;
        drawn += '\n';
        line_start = line_end + 1;
    }
    return drawn;
}

}  // namespace quarrydon
