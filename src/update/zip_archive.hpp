// libzip handles, each owned once. A zip_t is not safe to share between threads, so a thread that
// reads an archive opens a ZipArchive of its own on the same file.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

class ZipArchive {
public:
    // Reads the central directory of the ZIP file behind file, which must stay open as long as
    // the handle lives. Reads go by position (pread), so file's offset is left alone and several
    // handles on one file can be used from as many threads. Fails with the system's text when
    // the file's size cannot be read, and with "Invalid update archive" when the file is no ZIP
    // archive libzip can read.
    static Result<ZipArchive> open(const UniqueFd& file);

    ZipArchive(ZipArchive&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}
    ZipArchive& operator=(ZipArchive&& other) noexcept {
        std::swap(zip_, other.zip_);
        return *this;
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive() {
        if (zip_ != nullptr) zip_discard(zip_);  // read-only: nothing to write back
    }

    zip_t* get() const { return zip_; }
    // libzip's text for the last failure on this archive (for example of zip_fopen_index).
    std::string error_text() const { return zip_strerror(zip_); }

private:
    explicit ZipArchive(zip_t* zip) : zip_(zip) {}
    zip_t* zip_;
};

// One entry opened for reading its decompressed data.
class ZipEntryReader {
public:
    // Fails with libzip's text, e.g. for an encrypted entry or an unsupported compression method.
    static Result<ZipEntryReader> open(const ZipArchive& archive, std::uint64_t index);

    ZipEntryReader(ZipEntryReader&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    ZipEntryReader& operator=(ZipEntryReader&&) = delete;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    ~ZipEntryReader() {
        if (file_ != nullptr) zip_fclose(file_);
    }

    // Up to size bytes into buffer; 0 at the end of the data. Data errors (a broken deflate
    // stream, a CRC that does not match) fail with libzip's text.
    Result<std::size_t> read(char* buffer, std::size_t size);

private:
    explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
    zip_file_t* file_;
};

}  // namespace quarrydon
