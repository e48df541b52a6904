/*
 * Hashes the bytes in one call and spells each digest byte as two digits, high half first: 0xaf
 * becomes "af".
 */
#include "support/digest.hpp"

#include <openssl/sha.h>

namespace quarrydon::testing {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += k_hex[b >> 4];
        hex += k_hex[b & 15];
    }
    return hex;
}

}  // namespace quarrydon::testing
