/*
 * Draws random bytes from the kernel and writes them out as hexadecimal tokens, and offers the
 * SHA-256 digest and the comparison used on such secrets. The functions share no state, and
 * random_token passes on the error of random_bytes instead of returning a weaker token.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

namespace tarnovexilium {

Result<void> random_bytes(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may deliver fewer bytes than asked, so each call continues after those already
        // filled.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Result<std::string> random_token() {
    std::array<unsigned char, 32> bytes{};
    if (auto filled = random_bytes(bytes); !filled) return std::unexpected(filled.error());
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA3 becomes "a3".
        hex += k_digits[b >> 4];
        hex += k_digits[b & 0xF];
    }
    ::OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion; the zeroed digest that would
    // then come back matches no stored session.
    (void)::EVP_Digest(data.data(), data.size(), digest.data(), &length, ::EVP_sha256(), nullptr);
    return digest;
}

bool same_secret(std::string_view given, std::string_view expected) {
    // An empty expected secret matches nothing, not even an empty given one.
    if (given.size() != expected.size() || expected.empty()) return false;
    return ::CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tarnovexilium
