// Unpacks a release archive into an empty folder under the rules of update/release_rules.hpp: at
// most 10,000 entries, at most 2,000,000,000 bytes declared in all (counted before an entry is
// written, and each entry must yield exactly the bytes it declares), only names accepted by
// check_release_path, no symbolic links, every file created new without following links,
// permissions 0755 or 0644.
// Entries are copied on two threads, but the outcome is that of extracting them one by one in
// central-directory order: every check of an entry comes before its first byte is written, files
// are created in that order, and the failure returned is that of the first entry that fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/unique_fd.hpp"
#include "update/release_rules.hpp"

namespace quarrydon {

// What an extraction fails with once abort has turned true.
inline constexpr std::string_view k_update_abandoned = "Update abandoned";

// archive: the opened ZIP file (read from its start); bundle: the existing, empty target folder.
// abort is looked at before every entry and every piece of one: a launcher closed by a signal
// does not first unpack the rest of a large release. max_entries is the entry count limit; only
// tests pass another, to prove its boundary without writing ten thousand files. on_file_written
// is told each file's size once it is written and closed, on the thread that wrote it.
Result<void> extract_archive(const UniqueFd& archive, const std::filesystem::path& bundle,
                             const std::atomic<bool>& abort = shutdown_flag(),
                             std::uint64_t max_entries = k_max_release_entries,
                             const std::function<void(std::uint64_t)>& on_file_written = {});

}  // namespace quarrydon
