// Base64 with the standard alphabet and "=" padding, through OpenSSL's encoder. Decoding is strict:
// a text is accepted only when it is the one canonical encoding of the bytes it gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrydon {

std::string encode_base64(const unsigned char* bytes, std::size_t count);

// Exactly `count` bytes from their canonical text, written to bytes; false for anything else
// (blanks, stray bits, missing or extra padding, another length).
bool decode_base64(std::string_view text, unsigned char* bytes, std::size_t count);

}  // namespace quarrydon
