// How things appear in the publisher's lines. A file name: as it is where it is printable UTF-8,
// and each other byte (a control character, tab and line end included, or a byte that is no part
// of valid UTF-8) written as \xHH, so that a refusal stays one line and still tells which file it
// means. A refusal's ending: the message a player's launcher would show. A limit: its digits in
// groups of three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarrydon::publish {

std::string display_name(std::string_view name);

// " (players would see \"<launcher_text>\")"
std::string players_would_see(std::string_view launcher_text);

// 2000000000 as "2,000,000,000".
std::string grouped_digits(std::uint64_t number);

}  // namespace quarrydon::publish
