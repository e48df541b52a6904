#include "update/release_manifest.hpp"

#include "config/backend_url.hpp"
#include "platform/json.hpp"
#include "update/release_layout.hpp"

namespace quarrydon {
namespace {

const Json k_null;

// A member of an object; a missing member, or any member of a non-object, is null.
const Json& member(const Json& value, std::string_view key) {
    const Json* found = find_member(value, {key});
    return found ? *found : k_null;
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Integers only: 1.0 is a number but not an integer here, and a negative number must never be
// read as a huge unsigned one.
std::optional<std::uint64_t> size_in_range(const Json& value) {
    constexpr std::uint64_t k_max_size = 700'000'000;
    if (value.is_number_unsigned()) {
        const auto size = value.get<std::uint64_t>();
        if (size >= 1 && size <= k_max_size) return size;
    } else if (value.is_number_integer()) {
        const auto size = value.get<std::int64_t>();
        if (size >= 1 && static_cast<std::uint64_t>(size) <= k_max_size)
            return static_cast<std::uint64_t>(size);
    }
    return std::nullopt;
}

}  // namespace

Result<PlatformRelease> parse_release_manifest(std::string_view body) {
    auto manifest = parse_json(body);
    if (!manifest) return fail("Invalid release manifest");

    const Json& schema = member(*manifest, "schema");
    // 1.0 compares equal to 1 in the JSON library; only the integer 1 will do.
    if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1)
        return fail("This release needs a newer launcher.");

    const Json& release = member(member(*manifest, "platforms"), "linux-x86_64");
    PlatformRelease found;

    const Json& url = member(release, "url");
    if (!url.is_string()) return fail("No game release for this platform");
    found.url = url.get<std::string>();
    if (auto allowed = validate_backend_url(found.url); !allowed)
        return std::unexpected(allowed.error());

    const Json& sha256 = member(release, "sha256");
    if (!sha256.is_string()) return fail("Missing update checksum");
    found.sha256 = sha256.get<std::string>();
    if (!is_hex_digest(found.sha256)) return fail("Invalid update checksum");

    const auto size = size_in_range(member(release, "size"));
    if (!size) return fail("Invalid update size");
    found.size = *size;

    const Json& executable = member(release, "executable");
    if (!executable.is_string()) return fail("Missing game executable");
    auto path = check_release_path(executable.get_ref<const std::string&>());
    if (!path) return std::unexpected(path.error());
    found.executable = std::move(*path);
    return found;
}

}  // namespace quarrydon
