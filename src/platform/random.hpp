// Secure random bytes from the operating system (getrandom), for tokens that guard the launcher.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace quarrydon {

// Fills out entirely; fails with the system's text.
Result<void> secure_random_bytes(std::span<std::byte> out);

// count random bytes written as 2 * count lower-case hexadecimal digits.
Result<std::string> secure_random_hex(std::size_t count);

}  // namespace quarrydon
