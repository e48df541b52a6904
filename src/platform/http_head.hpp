// Parses one HTTP/1.x request head: the request line and the header fields, each line ended by
// CR LF, the whole ended by an empty line. Strict on purpose: a bare line feed, a control byte in a
// value, a folded line or a space before a field's colon makes the head malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quarrydon {

struct RequestHead {
    std::string_view method;   // a token, exactly as sent
    std::string_view target;   // exactly as sent, query included
    std::string_view version;  // "HTTP/1.0", "HTTP/1.1", ...
    // Names as sent; values without the white space around them. Views into the parsed text.
    std::vector<std::pair<std::string_view, std::string_view>> fields;

    // The first field of that name, compared without regard to ASCII letter case.
    std::optional<std::string_view> field(std::string_view name) const;
};

// head: the bytes up to and including the first CR LF CR LF. More than max_fields header fields
// is an error, as is anything that is not a well-formed head.
Result<RequestHead> parse_request_head(std::string_view head, std::size_t max_fields);

}  // namespace quarrydon
