// Writes a release folder as a ZIP archive that the same folder always turns into the same bytes:
// entries in the folder's order, every file compressed with deflate (zlib, level 6), Unix modes
// 0755 or 0644 (folders 0755), one fixed time (1980-01-01 00:00), no extra fields. Files are
// compressed on every core at once, each into memory or, when large, a temporary file, and
// written out in order; the files compressed ahead of the one being written hold at most 64 MiB.
// Each file is opened from its folder's descriptor, never through a link, and must still be the
// regular file the walk saw, of the size it saw; anything else refuses the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "release_folder.hpp"

namespace quarrydon::publish {

struct WrittenArchive {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// Called after each entry is written, with the bytes of the folder's files done so far.
using ArchiveProgress = std::function<void(std::uint64_t done_bytes)>;

// Writes the archive to path, replacing what is there only once it is complete; an archive larger
// than a release manifest may name (check_archive_size) is refused and removed.
Result<WrittenArchive> write_release_archive(const ReleaseFolder& release,
                                             const std::filesystem::path& path,
                                             const ArchiveProgress& progress);

}  // namespace quarrydon::publish
