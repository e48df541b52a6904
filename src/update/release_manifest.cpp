#include "update/release_manifest.hpp"

#include "config/backend_url.hpp"
#include "platform/json_full.hpp"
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

// The "size" member as a number of bytes, or 0 (never a size a manifest may name) when it is not a
// positive integer: 1.0 is a number but not an integer here, and a negative number must never be
// read as a huge unsigned one.
std::uint64_t size_member(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto size = value.get<std::int64_t>();
        return size > 0 ? static_cast<std::uint64_t>(size) : 0;
    }
    return 0;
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

    found.size = size_member(member(release, "size"));
    if (auto allowed = check_archive_size(found.size); !allowed)
        return std::unexpected(allowed.error());

    const Json& executable = member(release, "executable");
    if (!executable.is_string()) return fail("Missing game executable");
    auto path = check_release_path(executable.get_ref<const std::string&>());
    if (!path) return std::unexpected(path.error());
    found.executable = std::move(*path);
    return found;
}

Result<void> check_archive_size(std::uint64_t size) {
    if (size < 1 || size > k_max_archive_bytes) return fail("Invalid update size");
    return {};
}

Result<std::string> write_release_manifest(const PlatformRelease& release) {
    std::string text;
    // An ordered object keeps the members in the order a reader of the file expects them; the
    // writer throws on text that is not UTF-8.
    try {
        const nlohmann::ordered_json manifest = {
            {"schema", 1},
            {"platforms",
             {{"linux-x86_64",
               {{"url", release.url},
                {"sha256", release.sha256},
                {"size", release.size},
                {"executable", release.executable}}}}}};
        text = manifest.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        return fail("A release manifest cannot hold text that is not UTF-8");
    }
    if (text.size() > k_manifest_limit) return fail(std::string(k_manifest_too_large));
    if (auto read = parse_release_manifest(text); !read) return std::unexpected(read.error());
    return text;
}

}  // namespace quarrydon
