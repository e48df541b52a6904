// The release manifest: one JSON document of at most 1 MiB naming, per platform, the archive's
// address, its SHA-256, its exact size and the game executable inside it. Only "schema" and
// "platforms" -> "linux-x86_64" are read; everything else is ignored. The release publisher writes
// it with the writer below, which reads back what it wrote by the same rules.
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
    std::uint64_t size = 0;  // 1 to k_max_archive_bytes
    std::string executable;  // accepted by check_release_path
};

// The most of a manifest that is read, and what a longer one fails with.
inline constexpr std::size_t k_manifest_limit = 1'048'576;
inline constexpr std::string_view k_manifest_too_large = "Release manifest too large";

// The largest archive a manifest may name.
inline constexpr std::uint64_t k_max_archive_bytes = 700'000'000;

// The manifest body as received: the release for this platform, or the first rule it breaks.
Result<PlatformRelease> parse_release_manifest(std::string_view body);

// "Invalid update size" unless size is from 1 to k_max_archive_bytes.
Result<void> check_archive_size(std::uint64_t size);

// The manifest naming release for this platform (schema 1), indented by two spaces and ending in a
// line end, members in the order above. It is read back before it is handed out: a release that
// parse_release_manifest would refuse fails with its message, a text over k_manifest_limit with
// k_manifest_too_large, and texts that are not UTF-8 with a line saying the manifest cannot hold
// them.
Result<std::string> write_release_manifest(const PlatformRelease& release);

}  // namespace quarrydon
