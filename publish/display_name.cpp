/*
 * Builds text for the publisher's messages, each function making a new string from its argument
 * alone.
 */
#include "display_name.hpp"

#include "platform/text.hpp"

namespace quarrydon::publish {

std::string display_name(std::string_view name) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
            ++i;
            continue;
        }
        // The first byte gives the sequence's length; 0x80 to 0xC1 and 0xF5 to 0xFF can start none
        // and get 0.
        const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                   : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4
                                                            : 0;
        if (length != 0 && name.size() - i >= length && is_valid_utf8(name.substr(i, length))) {
            shown += name.substr(i, length);
            i += length;
            continue;
        }
        // Only one byte is escaped before reading resumes, so the bytes E2 41 give \xE2A and the A
        // survives.
        shown += "\\x";
        shown += k_hex[c >> 4];
        shown += k_hex[c & 0xF];
        ++i;
    }
    return shown;
}

std::string players_would_see(std::string_view launcher_text) {
    return " (players would see \"" + std::string(launcher_text) + "\")";
}

std::string grouped_digits(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string shown;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: in 1234567 at i = 1 (6 left) and
        // i = 4 (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) shown += ',';
        shown += digits[i];
    }
    return shown;
}

}  // namespace quarrydon::publish
