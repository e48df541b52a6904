// The release manifest: one JSON document of at most 1 MiB naming, per platform, the archive's
// address, its SHA-256, its exact size and the game executable inside it. Only "schema" and
// "platforms" -> "linux-x86_64" are read; everything else is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

struct PlatformRelease {
    std::string url;         // accepted by the service URL rule, kept as written
    std::string sha256;      // 64 hexadecimal digits as written (letter case kept)
    std::uint64_t size = 0;  // 1 to 700,000,000
    std::string executable;  // accepted by check_release_path
};

// The most of a manifest that is read, and what a longer one fails with.
inline constexpr std::size_t k_manifest_limit = 1'048'576;
inline constexpr std::string_view k_manifest_too_large = "Release manifest too large";

// The manifest body as received: the release for this platform, or the first rule it breaks.
Result<PlatformRelease> parse_release_manifest(std::string_view body);

}  // namespace quarrydon
