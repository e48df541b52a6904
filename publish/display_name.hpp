// How a file name appears in the publisher's lines: as it is where it is printable UTF-8, and each
// other byte (a control character, tab and line end included, or a byte that is no part of valid
// UTF-8) written as \xHH, so that a refusal stays one line and still tells which file it means.
#pragma once

#include <string>
#include <string_view>

namespace quarrydon::publish {

std::string display_name(std::string_view name);

}  // namespace quarrydon::publish
