// What a release archive's entries must be for the launcher to install them: the limits on their
// number and their declared sizes, the names they may carry and the modes they may have, each with
// the message a player sees when an entry breaks it. The installation applies these entry by entry;
// the release publisher applies the very same functions to a game folder before it writes anything,
// and shows the same messages as what a player would see.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

// Files and folders alike: every entry of the central directory counts.
inline constexpr std::uint64_t k_max_release_entries = 10'000;
// The declared uncompressed sizes of all entries, added up (folders included).
inline constexpr std::uint64_t k_max_release_bytes = 2'000'000'000;

// "Too many update files" past limit (k_max_release_entries; tests prove the boundary with a small
// one).
Result<void> check_entry_count(std::uint64_t count, std::uint64_t limit = k_max_release_entries);

// Adds one entry's declared size to the running total of an archive, before any of its bytes is
// written: "Update too large" when the sum would overflow, "Update expands beyond the size limit"
// once it passes k_max_release_bytes. The total is left as it was on a failure.
Result<void> add_declared_size(std::uint64_t& total, std::uint64_t size);

// An entry's name, trailing "/" removed: accepted by check_release_path and not the installation's
// own ".complete" (is_reserved_release_path); "Unsafe update archive path" otherwise.
Result<void> check_entry_name(std::string_view name);

// An entry's Unix mode (entry_unix_mode): "Update symlinks are not supported" for a link.
Result<void> check_entry_mode(std::optional<std::uint32_t> mode);

// The permissions an installed file gets: exactly 0755 when its mode has any execute bit, 0644
// otherwise (also without a mode).
std::uint32_t installed_file_permissions(std::optional<std::uint32_t> mode);

}  // namespace quarrydon
