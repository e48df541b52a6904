// Writes ZIP archives byte by byte (local headers, central directory, end record), so a test can
// state exactly what an archive claims: sizes that disagree with the data, CRCs that do not match,
// modes and host systems, flags, compression methods, ZIP64 sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarrydon::testing {

struct ZipEntry {
    std::string name;
    std::string content;  // the data before compression
    // 0 stored, 8 deflate (compressed here); any other number stores content as it stands under
    // that method number.
    std::uint16_t method;
    std::optional<std::uint64_t> declared_size;  // the uncompressed size stated; default: content's
    std::uint8_t host;                           // version made by: 0 MS-DOS, 3 Unix, ...
    std::uint32_t external_attributes;
    std::uint16_t flags;  // general purpose bits; bit 0 marks the entry encrypted
    bool wrong_crc;       // state a CRC that does not match content
    // Written as the entry's stored bytes instead of content (compressed); the CRC and the sizes
    // stated still describe content. For data that is broken or cut short.
    std::optional<std::string> stored_bytes;
};

// content as a raw deflate stream, as a deflate entry stores it.
std::string deflate_raw(const std::string& content);

// A Unix file entry with the given mode (upper half of the external attributes).
ZipEntry zip_file(std::string name, std::string content, std::uint32_t mode = 0100644);
// The same, compressed with deflate.
ZipEntry zip_deflated(std::string name, std::string content, std::uint32_t mode = 0100644);
// A Unix folder entry; name should end in "/".
ZipEntry zip_folder(std::string name);

// The whole archive. Sizes from 0xFFFFFFFF up are written as ZIP64 extra fields.
std::string build_zip(const std::vector<ZipEntry>& entries);

// Writes bytes to a new file at path; fails the current test when it cannot.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quarrydon::testing
