#include "update/zip_archive.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/files.hpp"

namespace quarrydon {

namespace {

// The archive file as a libzip source, read with pread: no file offset is shared, so any number of
// ZipArchive handles on one descriptor can read from as many threads. libzip asks for 8 KiB at a
// time, so a run of reads that continue one another is served from a read-ahead buffer; a read
// elsewhere (a local header) takes only what it asks for.
class FileReader {
public:
    FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
    ~FileReader() { zip_error_fini(&error_); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Called from libzip's C frames, so nothing may escape: the read-ahead buffer's allocation is
    // the one thing that can throw, and it becomes libzip's own "out of memory".
    zip_int64_t command(void* data, zip_uint64_t length, zip_source_cmd_t command) noexcept {
        try {
            return run(data, length, command);
        } catch (...) {
            zip_error_set(&error_, ZIP_ER_MEMORY, 0);
            return -1;
        }
    }

    zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            position_ = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = size_;
            stat->valid = ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_FREE:
            delete this;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to =
                zip_source_seek_compute_offset(position_, size_, data, length, &error_);
            if (to < 0) return -1;
            position_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

private:
    static constexpr std::size_t k_read_ahead = 256 * 1024;
    static constexpr std::size_t k_header_ahead = 16 * 1024;

    zip_int64_t read(char* out, zip_uint64_t length) {
        if (position_ >= size_) return 0;
        length = std::min<zip_uint64_t>(length, size_ - position_);
        if (position_ != last_end_) run_ = 0;
        const bool in_buffer =
            position_ >= buffer_start_ && position_ + length <= buffer_start_ + buffer_length_;
        // Like the kernel's read-ahead, it grows with the run of reads that continue one
        // another.
        zip_uint64_t ahead = std::min<zip_uint64_t>(k_read_ahead, 2 * run_);
        // A read of a few bytes somewhere new is the field of a local header that says where the
        // entry's data begins, a few bytes further on: reading a little ahead brings the whole
        // data of a small entry along, one read per entry instead of two.
        if (!in_buffer && run_ == 0 && length < k_header_ahead) ahead = k_header_ahead;
        if (!in_buffer && ahead <= length) {
            const auto got = pread_all(out, length, position_);
            if (got < 0) return -1;
            length = static_cast<zip_uint64_t>(got);
        } else {
            if (!in_buffer) {
                if (!buffer_) buffer_ = std::make_unique<char[]>(k_read_ahead);
                const auto got = pread_all(buffer_.get(), ahead, position_);
                if (got < 0) return -1;
                buffer_start_ = position_;
                buffer_length_ = static_cast<std::uint64_t>(got);
                length = std::min<zip_uint64_t>(length, buffer_length_);
            }
            std::memcpy(out, buffer_.get() + (position_ - buffer_start_), length);
        }
        position_ += length;
        last_end_ = position_;
        run_ += length;
        return static_cast<zip_int64_t>(length);
    }

    // Up to length bytes at offset; fewer only at the end of the file.
    zip_int64_t pread_all(char* out, zip_uint64_t length, std::uint64_t offset) {
        zip_uint64_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                return -1;
            }
            if (got == 0) break;
            done += static_cast<zip_uint64_t>(got);
        }
        return static_cast<zip_int64_t>(done);
    }

    int fd_;  // borrowed: the caller's descriptor outlives every handle on it
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::uint64_t last_end_ = 0;  // where the previous read ended
    std::uint64_t run_ = 0;       // bytes read since the last read somewhere else
    std::unique_ptr<char[]> buffer_;
    std::uint64_t buffer_start_ = 0;
    std::uint64_t buffer_length_ = 0;
    zip_error_t error_;
};

zip_int64_t read_file_source(void* state, void* data, zip_uint64_t length,
                             zip_source_cmd_t command) noexcept {
    return static_cast<FileReader*>(state)->command(data, length, command);
}

}  // namespace

Result<ZipArchive> ZipArchive::open(const UniqueFd& file) {
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return fail(system_error_text(errno));
    // libzip takes an empty file for a new, empty archive; here it is no archive at all.
    if (status.st_size <= 0) return fail(std::string(k_invalid_update_archive));
    zip_error_t error;
    zip_error_init(&error);
    auto* reader =
        new (std::nothrow) FileReader(file.get(), static_cast<std::uint64_t>(status.st_size));
    if (reader == nullptr) return fail(std::string(k_invalid_update_archive));
    zip_source_t* source = zip_source_function_create(read_file_source, reader, &error);
    if (source == nullptr) {
        delete reader;
        zip_error_fini(&error);
        return fail(std::string(k_invalid_update_archive));
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (zip == nullptr) {
        zip_source_free(source);  // frees the reader
        return fail(std::string(k_invalid_update_archive));
    }
    return ZipArchive(zip);
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct EntryInflater::State {
    static constexpr std::size_t k_input_bytes = 64 * 1024;
    inflate_state state;
    std::unique_ptr<std::uint8_t[]> input = std::make_unique_for_overwrite<std::uint8_t[]>(k_input_bytes);
    bool input_ended = false;
};

// isal_inflate_init sets up all the state reads depend on (each entry calls it); nothing needs
// zeroing first.
EntryInflater::EntryInflater() : state_(std::make_unique_for_overwrite<State>()) {}
EntryInflater::~EntryInflater() = default;

ZipEntryReader::ZipEntryReader(zip_file_t* file, EntryData data,
                               std::unique_ptr<EntryInflater> owned, EntryInflater* inflater)
    : file_(file),
      data_(data),
      owned_(std::move(owned)),
      inflater_(inflater != nullptr ? inflater->state_.get() : nullptr) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      data_(other.data_),
      crc_(other.crc_),
      ended_(other.ended_),
      owned_(std::move(other.owned_)),
      inflater_(std::exchange(other.inflater_, nullptr)) {}

ZipEntryReader::~ZipEntryReader() {
    if (file_ != nullptr) zip_fclose(file_);
}

Result<ZipEntryReader> ZipEntryReader::open(const ZipArchive& archive, std::uint64_t index,
                                            EntryData data, EntryInflater* inflater) {
    if (data.method != ZIP_CM_STORE && data.method != ZIP_CM_DEFLATE)
        return fail(zip_error_text(ZIP_ER_COMPNOTSUPP));
    std::unique_ptr<EntryInflater> owned;
    if (data.method == ZIP_CM_DEFLATE) {
        if (inflater == nullptr) {
            owned = std::make_unique<EntryInflater>();
            inflater = owned.get();
        }
        EntryInflater::State& state = *inflater->state_;
        isal_inflate_init(&state.state);
        // Raw deflate, with the CRC-32 of the output kept in state.crc.
        state.state.crc_flag = ISAL_GZIP_NO_HDR;
        state.input_ended = false;
    } else {
        inflater = nullptr;
    }
    // The entry's bytes as they are stored: no decompression or check on libzip's side.
    zip_file_t* file = zip_fopen_index(archive.get(), index, ZIP_FL_COMPRESSED);
    if (file == nullptr) return fail(archive.error_text());
    return ZipEntryReader(file, data, std::move(owned), inflater);
}

Result<std::size_t> ZipEntryReader::read_raw(char* buffer, std::size_t size) {
    const zip_int64_t got = zip_fread(file_, buffer, size);
    if (got < 0) return fail(zip_file_strerror(file_));
    return static_cast<std::size_t>(got);
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
    if (ended_ || size == 0) return 0;
    if (inflater_) return inflate(buffer, size);
    auto got = read_raw(buffer, size);
    if (!got) return got;
    if (*got == 0) return finish();
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buffer), *got);
    return got;
}

Result<std::size_t> ZipEntryReader::inflate(char* buffer, std::size_t size) {
    inflate_state& state = inflater_->state;
    const auto invalid = [] { return fail(zip_error_text(ZIP_ER_COMPRESSED_DATA)); };
    for (;;) {
        if (state.block_state == ISAL_BLOCK_FINISH) {
            crc_ = state.crc;
            return finish();
        }
        if (state.avail_in == 0 && !inflater_->input_ended) {
            auto got = read_raw(reinterpret_cast<char*>(inflater_->input.get()),
                                EntryInflater::State::k_input_bytes);
            if (!got) return got;
            inflater_->input_ended = *got == 0;
            state.next_in = inflater_->input.get();
            state.avail_in = static_cast<std::uint32_t>(*got);
        }
        const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
        const std::uint32_t input_before = state.avail_in;
        state.next_out = reinterpret_cast<std::uint8_t*>(buffer);
        state.avail_out = room;
        if (isal_inflate(&state) < 0) return invalid();
        const std::size_t produced = room - state.avail_out;
        if (produced > 0) return produced;
        if (state.block_state == ISAL_BLOCK_FINISH) continue;
        // Nothing came out and the stream goes on: it needs more input, unless there is none
        // left (the stored bytes end inside the stream) or the input it had was not taken.
        if (state.avail_in == 0 ? inflater_->input_ended : state.avail_in == input_before)
            return invalid();
    }
}

Result<std::size_t> ZipEntryReader::finish() {
    ended_ = true;
    if (crc_ != data_.crc) return fail(zip_error_text(ZIP_ER_CRC));
    return 0;
}

bool zip_reads_name_unchanged(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        const std::size_t continuation = (c & 0xE0) == 0xC0   ? 1
                                         : (c & 0xF0) == 0xE0 ? 2
                                         : (c & 0xF8) == 0xF0 ? 3
                                                              : 0;
        if (continuation == 0 || name.size() - i - 1 < continuation) return false;
        for (std::size_t k = 1; k <= continuation; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
        i += continuation + 1;
    }
    return true;
}

}  // namespace quarrydon
