#include "update/zip_archive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"

namespace quarrydon {

Result<ZipArchive> ZipArchive::open(const UniqueFd& file) {
    // A dup would share the file offset with every other handle, and libzip seeks before each
    // read; a fresh open of the same file gives this handle a position of its own.
    const std::string own_path = "/proc/self/fd/" + std::to_string(file.get());
    UniqueFd own(::open(own_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!own) return fail(system_error_text(errno));
    FILE* stream = ::fdopen(own.get(), "rb");
    if (stream == nullptr) return fail(system_error_text(errno));
    own.release();  // the stream owns it now

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(stream);
        zip_error_fini(&error);
        return fail("Invalid update archive");
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (zip == nullptr) {
        zip_source_free(source);  // closes the stream
        return fail("Invalid update archive");
    }
    return ZipArchive(zip);
}

Result<ZipEntryReader> ZipEntryReader::open(const ZipArchive& archive, std::uint64_t index) {
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (file == nullptr) return fail(archive.error_text());
    return ZipEntryReader(file);
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
    const zip_int64_t got = zip_fread(file_, buffer, size);
    if (got < 0) return fail(zip_file_strerror(file_));
    return static_cast<std::size_t>(got);
}

}  // namespace quarrydon
