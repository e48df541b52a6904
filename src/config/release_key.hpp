// The studio's release key as the settings hold it: a raw Ed25519 public key, written as the
// base64 of its 32 bytes. The updater verifies each release manifest's signature with it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

struct ReleaseKey {
    std::array<unsigned char, 32> bytes{};
    bool operator==(const ReleaseKey&) const = default;
};

// Strict base64 (standard alphabet, "=" padding, nothing else) of exactly 32 bytes. The failure
// says only what is wrong with the text; callers name where it came from.
Result<ReleaseKey> parse_release_key(std::string_view base64);

// The key's 32 bytes in base64, as parse_release_key reads them.
std::string release_key_text(const ReleaseKey& key);

}  // namespace quarrydon
