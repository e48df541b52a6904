/*
 * Checks password hashing against a known scrypt result, then with hashes made here, then with
 * stored records that must be refused. verify_password answers in two layers, an error when the
 * record cannot be computed and otherwise whether the password matches, and the tests keep the two
 * apart.
 */
#include "password_hash.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnovexilium {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Two digits make a byte, so "fdba" gives 0xfd and 0xba; an odd last digit is dropped.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(PasswordHash, MatchesTheScryptReferenceVector) {
    // RFC 7914, section 12: scrypt("password", "NaCl", N = 1024, r = 8, p = 16, dkLen = 64).
    const PasswordHash reference{
        "scrypt",
        {1024, 8, 16},
        bytes_of("NaCl"),
        from_hex("fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                 "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640")};
    auto matches = verify_password("password", reference);
    ASSERT_TRUE(matches) << matches.error().message;
    EXPECT_TRUE(*matches);
    // A wrong password is a result that holds false, not an error.
    auto other = verify_password("passwore", reference);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST(PasswordHash, EveryHashHasItsOwnSalt) {
    // scrypt needs 128 * N * r bytes, here 1 MiB, so the test stays quick.
    const ScryptParams cheap{1024, 8, 1};
    auto first = hash_password("correct horse", cheap);
    auto second = hash_password("correct horse", cheap);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->digest, second->digest);
    EXPECT_EQ(first->params, cheap);
    for (const auto* hash : {&*first, &*second}) {
        // The fallback is the wrong answer each time, so an error fails both checks.
        EXPECT_TRUE(verify_password("correct horse", *hash).value_or(false));
        EXPECT_FALSE(verify_password("correct horsf", *hash).value_or(true));
    }
    EXPECT_FALSE(needs_rehash(*first, cheap));
    EXPECT_TRUE(needs_rehash(*first, k_scrypt_default));
}

TEST(PasswordHash, RefusesStoredRecordsItCannotOrShouldNotCompute) {
    auto good = hash_password("correct horse", {1024, 8, 1});
    ASSERT_TRUE(good);
    struct Case {
        const char* what;
        std::string scheme;
        ScryptParams params;
    };
    // Each record differs from the good one in one respect, so nothing else can cause the refusal.
    // The 1 GiB is 128 * 2^20 * 8 bytes, and ~0 is what -1 becomes in 64 unsigned bits.
    const Case cases[] = {
        {.what = "unknown scheme", .scheme = "md5", .params = {.n = 1024, .r = 8, .p = 1}},
        {.what = "cost not a power of two",
         .scheme = "scrypt",
         .params = {.n = 1000, .r = 8, .p = 1}},
        {.what = "zero block size", .scheme = "scrypt", .params = {.n = 1024, .r = 0, .p = 1}},
        {.what = "zero parallelism", .scheme = "scrypt", .params = {.n = 1024, .r = 8, .p = 0}},
        {.what = "1 GiB of memory",
         .scheme = "scrypt",
         .params = {.n = std::uint64_t{1} << 20, .r = 8, .p = 1}},
        {.what = "a negative value read back as huge",
         .scheme = "scrypt",
         .params = {.n = 1024, .r = ~std::uint64_t{0}, .p = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PasswordHash stored = *good;
        stored.scheme = c.scheme;
        stored.params = c.params;
        EXPECT_FALSE(verify_password("correct horse", stored).has_value());
    }
}

}  // namespace
}  // namespace tarnovexilium
