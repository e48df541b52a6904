// The SHA-256 of bytes as 64 lowercase hexadecimal digits, straight from OpenSSL's one-shot call:
// an oracle for the launcher's own incremental digest.
#pragma once

#include <string>
#include <string_view>

namespace quarrydon::testing {

std::string sha256_hex(std::string_view bytes);

}  // namespace quarrydon::testing
