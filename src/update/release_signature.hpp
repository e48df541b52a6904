// Signed releases: an Ed25519 signature over the release manifest's exact bytes, published beside
// it as "<manifest>.sig" in base64. The launcher holds the studio's public key (the setting
// "release_key") and refuses a manifest whose signature does not verify; the publisher makes keys
// and signs with the private one. Both sides use this one file, so the publisher's check judges a
// signature exactly as players' launchers do. OpenSSL's libcrypto does the cryptography.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/release_key.hpp"
#include "platform/error.hpp"

namespace quarrydon {

// What a player sees for every signature that is missing, malformed or wrong: nothing has been
// downloaded or installed by then.
inline constexpr std::string_view k_update_not_verified =
    "Update could not be verified; the installed game is unchanged.";

// A signature file holds 88 characters of base64, one line; anything larger is not one.
inline constexpr std::size_t k_signature_limit = 1024;

// Whether signature (the base64 text of a ".sig" file: 64 bytes, optionally followed by one line
// end) is the key's Ed25519 signature over manifest. Every refusal is k_update_not_verified.
Result<void> verify_release_signature(const ReleaseKey& key, std::string_view manifest,
                                      std::string_view signature);

// A private key read from a PEM file (unencrypted PKCS#8 Ed25519, as make_release_key writes it).
class ReleaseSigner {
public:
    static Result<ReleaseSigner> load(const std::filesystem::path& key_file);
    ReleaseSigner(ReleaseSigner&& other) noexcept;
    ReleaseSigner& operator=(ReleaseSigner&&) = delete;
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;
    ~ReleaseSigner();

    // The signature file's content for manifest: base64 of the 64-byte signature and a newline.
    Result<std::string> sign(std::string_view manifest) const;
    ReleaseKey public_key() const { return public_key_; }

private:
    ReleaseSigner(void* key, ReleaseKey public_key) : key_(key), public_key_(public_key) {}
    void* key_;  // EVP_PKEY, kept out of this header
    ReleaseKey public_key_;
};

// Makes a new key pair, writes the private key as PEM to a new file at key_file (created mode
// 0600 whatever the umask, never over anything already there) and returns the public key.
Result<ReleaseKey> make_release_key(const std::filesystem::path& key_file);

}  // namespace quarrydon
