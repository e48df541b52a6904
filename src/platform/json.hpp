// JSON through nlohmann-json, wrapped so that nothing throws past this file. Objects keep their
// members in a std::map, so compact output already lists keys in ascending byte order.
//
// This header names the type only (nlohmann's forward declarations), so that the many headers that
// pass a Json along do not make every file that includes them parse the whole library, which is
// most of a compile. A file that builds, reads or holds a Json includes platform/json_full.hpp.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

using Json = nlohmann::json;

// Compact text, keys in ascending byte order; invalid UTF-8 in strings becomes U+FFFD.
std::string to_json_text(const Json& value);

// One JSON value, surrounded by nothing but whitespace. Failure: the reader's own message.
Result<Json> parse_json(std::string_view text);

// The member at the path of keys when every step is an object that has it; otherwise nullptr.
const Json* find_member(const Json& value, std::initializer_list<std::string_view> keys);

}  // namespace quarrydon
