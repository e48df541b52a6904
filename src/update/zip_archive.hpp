// libzip handles, each owned once. A zip_t is not safe to share between threads, so a thread that
// reads an archive opens a ZipArchive of its own on the same file.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

// What an archive the reader cannot take fails with: no ZIP archive at all, or one whose central
// directory it refuses (an entry marked UTF-8 whose name is not, for one).
inline constexpr std::string_view k_invalid_update_archive = "Invalid update archive";

class ZipArchive {
public:
    // Reads the central directory of the ZIP file behind file, which must stay open as long as
    // the handle lives. Reads go by position (pread), so file's offset is left alone and several
    // handles on one file can be used from as many threads. Fails with the system's text when
    // the file's size cannot be read, and with k_invalid_update_archive when the file is no ZIP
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

// Whether the reader hands an entry's name back exactly as the archive holds it: every byte is
// printable ASCII, DEL, tab, line feed or carriage return, or part of a UTF-8 sequence (judged by
// the shape of its lead and continuation bytes only). Any other byte, such as another control
// character or a Latin-1 letter, and the reader takes the name for CP437 and hands back its
// conversion to UTF-8, another name; or, when the entry is marked as UTF-8, it refuses the whole
// archive.
bool zip_reads_name_unchanged(std::string_view name);

// libzip's text for one of its error codes (ZIP_ER_...).
std::string zip_error_text(int code);

// What the central directory says about an entry's data.
struct EntryData {
    std::uint16_t method;          // ZIP_CM_STORE or ZIP_CM_DEFLATE
    std::uint32_t crc;             // CRC-32 of the decompressed data
};

// ISA-L's inflate state (its window and tables, about 80 KiB) and a buffer of compressed bytes:
// what reading a deflate entry needs besides the entry. A thread that reads many entries one after
// the other keeps one and lends it to each reader, which sets it up afresh: thousands of small
// entries then cost no allocation (and page faults) of 150 KiB each.
class EntryInflater {
public:
    // Fails (std::bad_alloc) only when there is no memory.
    EntryInflater();
    ~EntryInflater();
    EntryInflater(const EntryInflater&) = delete;
    EntryInflater& operator=(const EntryInflater&) = delete;

private:
    friend class ZipEntryReader;
    struct State;
    std::unique_ptr<State> state_;
};

// One entry opened for reading its decompressed data. libzip finds the entry's compressed bytes;
// they are inflated by ISA-L (or, stored, taken as they are), and the CRC-32 of what comes out is
// computed along the way by ISA-L's CRC code and checked against the directory's at the end.
class ZipEntryReader {
public:
    // Fails with libzip's text when the entry's data cannot be found. A deflate entry is inflated
    // with inflater, which must outlive the reader and serve no other reader meanwhile; without
    // one the reader allocates its own.
    static Result<ZipEntryReader> open(const ZipArchive& archive, std::uint64_t index,
                                       EntryData data, EntryInflater* inflater = nullptr);

    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) = delete;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    ~ZipEntryReader();

    // Up to size bytes into buffer; 0 at the end of the data. Data errors fail with libzip's
    // texts for them: "Compressed data invalid" for a broken or cut deflate stream, "CRC error"
    // when the data does not match the directory's CRC-32.
    Result<std::size_t> read(char* buffer, std::size_t size);

private:
    ZipEntryReader(zip_file_t* file, EntryData data, std::unique_ptr<EntryInflater> owned,
                   EntryInflater* inflater);
    Result<std::size_t> read_raw(char* buffer, std::size_t size);
    Result<std::size_t> inflate(char* buffer, std::size_t size);
    Result<std::size_t> finish();

    zip_file_t* file_;
    EntryData data_;
    std::uint32_t crc_ = 0;  // of the data handed out so far
    bool ended_ = false;
    std::unique_ptr<EntryInflater> owned_;  // when no inflater was lent
    EntryInflater::State* inflater_ = nullptr;  // deflate entries only
};

}  // namespace quarrydon
