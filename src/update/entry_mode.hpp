// The Unix mode of a ZIP entry, read from its 32-bit external attributes and the host system named
// in its version-made-by field, and the two facts of it the installation uses: is the entry a
// symbolic link, and does it carry an execute bit.
#pragma once

#include <cstdint>
#include <optional>

namespace quarrydon {

// host: the upper byte of version-made-by (0 MS-DOS, 3 Unix). No mode for external attributes 0,
// or when only the low 16 bits are set by a host other than MS-DOS and Unix.
std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host, std::uint32_t external_attributes);

// File-type bits (mask 0170000) equal to 0120000. No mode is no link.
bool is_symlink_mode(std::optional<std::uint32_t> mode);

// Any of the bits 0111. No mode has none.
bool has_execute_bit(std::optional<std::uint32_t> mode);

}  // namespace quarrydon
