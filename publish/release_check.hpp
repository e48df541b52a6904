// quarrydon-publish --check: a published release judged as a player's launcher would judge it,
// without installing it: the manifest's rules, the archive's size and SHA-256, then every entry
// extracted under the installation's limits (into a temporary folder that is removed again) and
// the executable looked for. The result is what a player would see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quarrydon::publish {

struct CheckedRelease {
    std::filesystem::path archive;
    std::uint64_t size = 0;
    std::string executable;
};

// The archive is the one given, or the file named by the manifest's URL beside the manifest.
// A failure is the whole line: "a player's launcher refuses this release: " and the launcher's own
// message; or that the launcher would install entries under other names; or why the check itself
// could not be made (a file that cannot be read, no temporary folder). With public_key (base64,
// as --key gives it), the signature file beside the manifest ("<manifest>.sig") is checked first,
// over the manifest's exact bytes, as a launcher with that "release_key" checks it.
Result<CheckedRelease> check_release(const std::filesystem::path& manifest,
                                     const std::optional<std::filesystem::path>& archive,
                                     const std::optional<std::string>& public_key = std::nullopt);

}  // namespace quarrydon::publish
