/*
 * Judges a release archive's entries without keeping state of its own: the caller holds the
 * running size total and passes it in again for each entry.
 */
#include "update/release_rules.hpp"

#include <limits>

#include "update/entry_mode.hpp"
#include "update/release_layout.hpp"

namespace quarrydon {

Result<void> check_entry_count(std::uint64_t count, std::uint64_t limit) {
    if (count > limit) return fail("Too many update files");
    return {};
}

Result<void> add_declared_size(std::uint64_t& total, std::uint64_t size) {
    // Subtracting from the maximum cannot wrap; without this test the sum below could wrap to a
    // small value and pass the limit.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return fail("Update too large");
    // A sum of exactly 2,000,000,000 still passes; one byte more fails.
    if (total + size > k_max_release_bytes) return fail("Update expands beyond the size limit");
    total += size;
    return {};
}

Result<void> check_entry_name(std::string_view name) {
    if (!check_release_path(name) || is_reserved_release_path(name))
        return fail("Unsafe update archive path");
    return {};
}

Result<void> check_entry_mode(std::optional<std::uint32_t> mode) {
    if (is_symlink_mode(mode)) return fail("Update symlinks are not supported");
    return {};
}

std::uint32_t installed_file_permissions(std::optional<std::uint32_t> mode) {
    return has_execute_bit(mode) ? 0755 : 0644;
}

}  // namespace quarrydon
