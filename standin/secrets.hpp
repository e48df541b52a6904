// Tokens and their digests: 256-bit random tokens written as hexadecimal, SHA-256 for storing a
// session token without keeping it, and a comparison whose time does not depend on where two
// secrets differ.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tarnovexilium {

using Sha256Digest = std::array<unsigned char, 32>;

// Fills out from the kernel's random source (getrandom); fails with the system's text.
Result<void> random_bytes(std::span<unsigned char> out);

// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> random_token();

Sha256Digest sha256(std::string_view data);

// True when both are equal. The length is not secret (every token has the same length); the
// contents are compared without an early exit.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace tarnovexilium
