// Password hashing for the stand-in's accounts: scrypt from OpenSSL with a fresh 16-byte salt per
// hash. The scheme and its cost parameters are stored beside every hash, so the cost can be raised
// later: a sign-in that finds older parameters hashes the password again with the current ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tarnovexilium {

struct ScryptParams {
    std::uint64_t n = 0;  // cost: a power of two
    std::uint64_t r = 0;  // block size
    std::uint64_t p = 0;  // parallelism
    bool operator==(const ScryptParams&) const = default;
};

// 2^15 with r = 8 needs 32 MiB and about a tenth of a second per hash on a desktop CPU.
inline constexpr ScryptParams k_scrypt_default{std::uint64_t{1} << 15, 8, 1};

struct PasswordHash {
    std::string scheme;  // "scrypt"; anything else is refused
    ScryptParams params;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> digest;
};

// False for parameters scrypt refuses, and for ones costing more than 256 MiB per hash: a stored
// record with absurd values must not be able to exhaust the machine.
bool usable_scrypt_params(const ScryptParams& params);

// A new hash with a new salt. Fails with OpenSSL's text, or when the parameters are not usable.
Result<PasswordHash> hash_password(std::string_view password, const ScryptParams& params);

// Whether password matches stored; the digests are compared in constant time. Fails when stored
// names an unknown scheme or unusable parameters, or when hashing fails.
Result<bool> verify_password(std::string_view password, const PasswordHash& stored);

bool needs_rehash(const PasswordHash& stored, const ScryptParams& current);

}  // namespace tarnovexilium
