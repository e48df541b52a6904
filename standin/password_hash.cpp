/*
 * Derives scrypt digests for new passwords and repeats the derivation to check a password against
 * a stored hash. Hashing and verifying both go through one helper, which rejects unusable
 * parameters before OpenSSL allocates anything. Failures travel back as error results, so a
 * verification result of false means only that the digests differ. The code keeps no state of its
 * own between calls.
 */
#include "password_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "secrets.hpp"

namespace tarnovexilium {
namespace {

constexpr std::size_t k_salt_bytes = 16;
constexpr std::size_t k_digest_bytes = 32;
constexpr std::uint64_t k_max_memory = std::uint64_t{256} << 20;

std::string openssl_error_text() {
    // Takes the earliest queued error; the rest of this thread's queue is cleared below, so a
    // later failure cannot report a stale one.
    const unsigned long code = ::ERR_get_error();
    if (code == 0) return "scrypt failed";
    char text[256];
    ::ERR_error_string_n(code, text, sizeof text);
    ::ERR_clear_error();
    return text;
}

// scrypt's working memory: 128 * r * (n + 2) for V and the mixing buffer, plus 128 * r * p for B.
std::uint64_t scrypt_memory(const ScryptParams& params) {
    // With n = 32768, r = 8 and p = 1 this gives 33556480 + 1024 = 33557504 bytes, just over 32
    // MiB.
    return 128 * params.r * (params.n + 2) + 128 * params.r * params.p;
}

Result<std::vector<unsigned char>> scrypt(std::string_view password,
                                          const std::vector<unsigned char>& salt,
                                          const ScryptParams& params, std::size_t length) {
    if (!usable_scrypt_params(params)) return fail("Unusable scrypt parameters");
    std::vector<unsigned char> key(length);
    // OpenSSL refuses anything above its 32 MiB default unless given a ceiling; give it exactly
    // what these parameters need, plus room for its own rounding.
    const std::uint64_t ceiling = scrypt_memory(params) + (std::uint64_t{1} << 20);
    if (::EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), params.n,
                         params.r, params.p, ceiling, key.data(), key.size()) != 1)
        return fail(openssl_error_text());
    return key;
}

}  // namespace

bool usable_scrypt_params(const ScryptParams& params) {
    const bool power_of_two = params.n >= 2 && (params.n & (params.n - 1)) == 0;
    // The bounds come before scrypt_memory so that its products cannot wrap around 64 bits and
    // slip under the limit.
    return power_of_two && params.n <= (std::uint64_t{1} << 22) && params.r >= 1 &&
           params.r <= 64 && params.p >= 1 && params.p <= 64 &&
           scrypt_memory(params) <= k_max_memory;
}

Result<PasswordHash> hash_password(std::string_view password, const ScryptParams& params) {
    PasswordHash hash{"scrypt", params, std::vector<unsigned char>(k_salt_bytes), {}};
    if (auto filled = random_bytes(hash.salt); !filled) return std::unexpected(filled.error());
    auto digest = scrypt(password, hash.salt, params, k_digest_bytes);
    if (!digest) return std::unexpected(digest.error());
    hash.digest = std::move(*digest);
    return hash;
}

Result<bool> verify_password(std::string_view password, const PasswordHash& stored) {
    if (stored.scheme != "scrypt") return fail("Unknown password hash scheme " + stored.scheme);
    // The lower bound matters: an empty digest would compare equal for every password.
    if (stored.digest.size() < 16 || stored.digest.size() > 64)
        return fail("Stored password hash has a bad length");
    auto digest = scrypt(password, stored.salt, stored.params, stored.digest.size());
    if (!digest) return std::unexpected(digest.error());
    // Both buffers have the same length, because the digest was derived at the stored one's size.
    return ::CRYPTO_memcmp(digest->data(), stored.digest.data(), stored.digest.size()) == 0;
}

bool needs_rehash(const PasswordHash& stored, const ScryptParams& current) {
    return stored.scheme != "scrypt" || stored.params != current ||
           stored.digest.size() != k_digest_bytes || stored.salt.size() != k_salt_bytes;
}

}  // namespace tarnovexilium
