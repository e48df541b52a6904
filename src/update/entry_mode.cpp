#include "update/entry_mode.hpp"

namespace quarrydon {

namespace {
constexpr std::uint8_t k_host_ms_dos = 0;
constexpr std::uint8_t k_host_unix = 3;
constexpr std::uint32_t k_dos_directory = 0x10;
}  // namespace

std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host, std::uint32_t external_attributes) {
    if (external_attributes == 0) return std::nullopt;
    // Whoever made the archive, a mode in the upper half is a Unix mode.
    if (const std::uint32_t upper = external_attributes >> 16; upper != 0) return upper;
    switch (host) {
    case k_host_ms_dos:
        // MS-DOS knows only folders and files; its read-only bit would only take away write
        // bits, which nothing here looks at.
        return (external_attributes & k_dos_directory) != 0 ? 040775u : 0100664u;
    case k_host_unix:
        return 0u;
    default:
        return std::nullopt;
    }
}

bool is_symlink_mode(std::optional<std::uint32_t> mode) {
    return mode && (*mode & 0170000u) == 0120000u;
}

bool has_execute_bit(std::optional<std::uint32_t> mode) { return mode && (*mode & 0111u) != 0; }

}  // namespace quarrydon
