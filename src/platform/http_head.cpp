/*
 * Turns the raw text of an HTTP/1.x request head into a RequestHead, or fails with a short
 * message. parse_request_head walks the text line by line, the request line first and then the
 * fields, and passes each piece through the small character checks before accepting it. Lookup by
 * field name works on the parsed result.
 */
#include "platform/http_head.hpp"

#include <string>

#include "platform/text.hpp"

namespace quarrydon {
namespace {

// The view's length leaves out the literal's closing NUL, so a NUL byte is not found here and is
// refused.
bool is_tchar(unsigned char c) {
    if (is_ascii_alphanumeric(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

// Visible ASCII and bytes above 0x7F; no spaces, no controls.
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text) {
        // Where char is signed, bytes above 0x7F would be negative and fail the <= 0x20 test
        // without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Tab, space, visible ASCII and bytes above 0x7F.
bool is_field_value(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The size test comes first so that text[7] exists: "HTTP/1.1" passes, "HTTP/2" and "HTTP/1.10" do
// not.
bool is_version(std::string_view text) {
    return text.size() == 8 && text.starts_with("HTTP/1.") && is_ascii_digit(text[7]);
}

}  // namespace

// With repeated fields the first one wins; the others stay in fields.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (equal_ignoring_ascii_case(key, name)) return value;
    return std::nullopt;
}

Result<RequestHead> parse_request_head(std::string_view head, std::size_t max_fields) {
    if (!head.ends_with("\r\n\r\n")) return fail("Malformed request head");
    RequestHead parsed;
    std::size_t at = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) return fail("Malformed request head");
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        // The search above stops only at a CRLF pair, so a lone CR or LF would otherwise stay
        // inside the line.
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return fail("Malformed request head");
        if (first) {
            first = false;
            const std::size_t sp1 = line.find(' ');
            // A missing first space is carried over as npos, since sp1 + 1 would wrap to 0.
            const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos) return fail("Malformed request line");
            parsed.method = line.substr(0, sp1);
            parsed.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // Further spaces land in the version: "GET /a b HTTP/1.1" gives "b HTTP/1.1", which
            // is_version refuses.
            parsed.version = line.substr(sp2 + 1);
            if (!is_token(parsed.method) || !is_target(parsed.target) ||
                !is_version(parsed.version))
                return fail("Malformed request line");
            continue;
        }
        if (line.empty()) break;  // the empty line that ends the head
        // Tested before adding, so exactly max_fields fields are still accepted.
        if (parsed.fields.size() == max_fields) return fail("Too many header fields");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("Malformed header field");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        // A space before the colon, or a continuation line starting with one, fails as a name.
        if (!is_token(name) || !is_field_value(value)) return fail("Malformed header field");
        parsed.fields.emplace_back(name, trim(value));
    }
    // An empty line before the end stops the loop early; text left after it is refused.
    if (at != head.size()) return fail("Malformed request head");
    return parsed;
}

}  // namespace quarrydon
