// Checks the shape of a text, character by character: '#' stands for a decimal digit, '%' for a
// lower-case hexadecimal digit, anything else for itself. (std::regex in g++ 12 trips
// -Wmaybe-uninitialized in the sanitizer build.)
#pragma once

#include <string>
#include <string_view>

namespace tarnovexilium::testing {

inline bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool ok = shape[i] == '#'   ? digit
                        : shape[i] == '%' ? digit || (c >= 'a' && c <= 'f')
                                          : c == shape[i];
        if (!ok) return false;
    }
    return true;
}

// 256 random bits as the service writes them.
inline bool is_token(std::string_view text) { return has_shape(text, std::string(64, '%')); }

}  // namespace tarnovexilium::testing
