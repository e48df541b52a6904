/*
 * Turns a walked release folder into a ZIP archive and returns its size and SHA-256. Worker
 * threads compress files ahead of the writer, each reopening its file through its own cursor and
 * refusing it if it is no longer what the walk saw. The writer takes results strictly in entry
 * order, so thread timing does not affect the archive's layout. Bytes are appended front to back
 * and hashed as they go, while the central directory is gathered in memory and written last. The
 * work happens under a ".partial" name, which is synced and renamed at the end, or removed on
 * failure.
 */
#include "zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "display_name.hpp"
#include "folder_cursor.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/unique_fd.hpp"
#include "update/release_manifest.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_chunk = 256 * 1024;
// A file whose compressed bytes grow past this goes on in a temporary file instead of memory.
constexpr std::size_t k_in_memory = 16u << 20;
// How many bytes of files may be compressed ahead of the one being written.
constexpr std::uint64_t k_pending_bytes = 64u << 20;
// Packed as years since 1980, month and day, giving 33 here; month and day count from 1, so a
// plain 0 would not be a valid date. File times are not stored, so they cannot change the archive.
constexpr std::uint16_t k_dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// Bit 11 of the ZIP flags: the entry's name is UTF-8.
constexpr std::uint16_t k_utf8_names = 0x0800;

// One entry, compressed and waiting to be written.
struct Compressed {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Counts memory and spill together, so the spill's length is this minus bytes.size().
    std::uint64_t compressed_size = 0;
    std::vector<unsigned char> bytes;  // all of them, or the first ones...
    UniqueFd spill;                    // ...and the rest, from its start
};

// Builds ZIP records, whose numbers are little-endian: u32(0x04034b50) appends 50 4B 03 04, the
// "PK" signature. Higher bits are dropped silently, so callers must pass values that fit the
// field.
class Bytes {
public:
    void u16(std::uint32_t v) { put(v, 2); }
    void u32(std::uint64_t v) { put(v, 4); }
    void text(const std::string& s) { out_ += s; }
    const std::string& str() const { return out_; }
    void clear() { out_.clear(); }

private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    std::string out_;
};

// Appends compressed bytes in order. Once a spill exists everything later goes there, even a piece
// that would still fit in memory, because the writer emits the memory part first and then the
// spill.
Result<void> keep(Compressed& out, const fs::path& folder, const unsigned char* data,
                  std::size_t size) {
    out.compressed_size += size;
    if (!out.spill && out.bytes.size() + size <= k_in_memory) {
        out.bytes.insert(out.bytes.end(), data, data + size);
        return {};
    }
    if (!out.spill) {
        // O_TMPFILE gives the file no name, so it disappears when its descriptor closes and needs
        // no cleanup on any error path.
        out.spill.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!out.spill) return fail(folder.string() + ": " + system_error_text(errno));
    }
    return write_all(out.spill.get(),
                     std::string_view(reinterpret_cast<const char*>(data), size));
}

// The file the walk saw, opened for reading from its folder's descriptor. Whatever took its place
// since (a link, a named pipe, another file, the same file grown or cut) is a refusal naming it:
// the name is opened without following a link or waiting on a pipe, and then must be the regular
// file of the walk's device, inode and size.
Result<UniqueFd> open_walked_file(const FolderEntry& entry, FolderCursor& cursor) {
    // "bin/data/a.txt" splits into "bin/data/" and "a.txt"; a file at the top gives an empty
    // folder, which stands for the root. Folder entries, whose names end in "/", do not get here.
    const std::size_t slash = entry.name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : entry.name.substr(0, slash + 1);
    const std::string own_name = entry.name.substr(folder.size());
    if (auto moved = cursor.go_to(folder, entry.name); !moved) return std::unexpected(moved.error());
    UniqueFd file(::openat(cursor.fd(), own_name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) return changed_while_publishing(entry.name, "", "now a symbolic link");
        if (errno == ENOENT) return changed_while_publishing(entry.name, "", "gone");
        if (errno == ENXIO)  // a socket
            return changed_while_publishing(entry.name, "", "no longer a regular file");
        return fail(display_name(entry.name) + ": " + system_error_text(errno));
    }
    struct stat status;
    // Checked on the open descriptor rather than by name, so the file examined is the very one
    // that will be read.
    if (::fstat(file.get(), &status) != 0)
        return fail(display_name(entry.name) + ": " + system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return changed_while_publishing(entry.name, "", "no longer a regular file");
    if (status.st_dev != entry.device || status.st_ino != entry.inode)
        return changed_while_publishing(entry.name, "", "another file now");
    if (static_cast<std::uint64_t>(status.st_size) != entry.size)
        return changed_while_publishing(entry.name, "", "its size changed");
    // O_NONBLOCK changes nothing for a regular file: reads below wait for the disk as usual.
    return file;
}

// Deflates one file (raw deflate, level 6, as zlib makes it everywhere).
Result<Compressed> compress_file(const FolderEntry& entry, FolderCursor& cursor,
                                 const fs::path& spill_folder) {
    Compressed out;
    // A folder has no data: CRC and both sizes stay 0 and nothing is opened.
    if (entry.folder) return out;
    const auto failed = [&](const std::string& why) {
        return fail(display_name(entry.name) + ": " + why);
    };
    auto opened = open_walked_file(entry, cursor);
    if (!opened) return std::unexpected(opened.error());
    const UniqueFd& file = *opened;
    z_stream stream{};
    // Negative window bits mean a 32 KiB window without the zlib header and trailer, which is the
    // form ZIP method 8 holds.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return failed("the compressor cannot start");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> ends(&stream, deflateEnd);
    const auto input = std::make_unique_for_overwrite<unsigned char[]>(k_chunk);
    const auto output = std::make_unique_for_overwrite<unsigned char[]>(k_chunk);
    for (;;) {
        // Asked once per chunk, so an interrupt does not wait for a large file to finish, nor does
        // the destructor that joins the workers.
        if (shutdown_requested()) return fail("interrupted");
        const ssize_t got = ::read(file.get(), input.get(), k_chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(system_error_text(errno));
        const auto length = static_cast<std::size_t>(got);
        out.crc = static_cast<std::uint32_t>(crc32(out.crc, input.get(), static_cast<uInt>(length)));
        out.size += length;
        // Stops reading a file that keeps growing; the comparison after the loop then refuses it.
        // A file cut short reaches its end with a smaller count and is refused there too.
        if (out.size > entry.size) break;
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(length);
        // A read of 0 bytes is the end of the file and makes zlib flush its last output. An empty
        // file therefore still produces a short deflate stream, with size and CRC 0.
        const int flush = length == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        // A full output buffer may mean more is pending, so deflate runs again until it leaves
        // space. That extra call may find nothing to do and return Z_BUF_ERROR, which is harmless;
        // only Z_STREAM_ERROR is a failure.
        do {
            stream.next_out = output.get();
            stream.avail_out = static_cast<uInt>(k_chunk);
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) return failed("the compressor failed");
            const std::size_t produced = k_chunk - stream.avail_out;
            if (auto kept = keep(out, spill_folder, output.get(), produced); !kept)
                return std::unexpected(kept.error());
        } while (stream.avail_out == 0);
        if (length == 0) break;
    }
    if (out.size != entry.size)
        return changed_while_publishing(entry.name, "", "its size changed while it was read");
    return out;
}

// The archive being written: every byte goes through the digest too.
class ArchiveFile {
public:
    explicit ArchiveFile(UniqueFd fd, Sha256 digest) : fd_(std::move(fd)), digest_(std::move(digest)) {}

    // The digest and offset advance only after the write succeeds, so both describe the bytes in
    // the file. Nothing is ever patched afterwards, which is what allows hashing in one pass.
    Result<void> put(std::string_view bytes) {
        if (auto written = write_all(fd_.get(), bytes); !written) return written;
        digest_.update(bytes);
        offset_ += bytes.size();
        return {};
    }
    // The buffer must hold k_chunk bytes. pread takes explicit positions because writing left the
    // spill's own position at its end. Reaching the end before length is an error, since the
    // entry's header has already promised that many bytes.
    Result<void> copy_from(int fd, std::uint64_t length, char* buffer) {
        std::uint64_t at = 0;
        while (at < length) {
            const ssize_t got = ::pread(fd, buffer, std::min<std::uint64_t>(k_chunk, length - at),
                                        static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return fail(got < 0 ? system_error_text(errno) : "a temporary file ended early");
            if (auto put_ = put(std::string_view(buffer, static_cast<std::size_t>(got))); !put_)
                return put_;
            at += static_cast<std::uint64_t>(got);
        }
        return {};
    }
    std::uint64_t offset() const { return offset_; }
    int fd() const { return fd_.get(); }
    std::string finish_hex() { return digest_.finish_hex(); }

private:
    UniqueFd fd_;
    Sha256 digest_;
    std::uint64_t offset_ = 0;
};

// Compresses the entries on every core, handing them out in order.
class Compressors {
public:
    Compressors(const ReleaseFolder& release, fs::path spill_folder)
        : release_(release), spill_folder_(std::move(spill_folder)),
          own_cursor_(release.root_fd.get()), results_(release.entries.size()) {
        // hardware_concurrency() may return 0, hence at least one. With 8 cores the window is 16
        // entries; it is set before any thread starts, since workers read it.
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        window_ = 2 * static_cast<std::size_t>(count);
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads; with none, take() compresses on the caller's thread
            }
        }
    }
    // Also runs when the writer gives up early. Workers waiting for room wake and leave; one that
    // is compressing finishes or fails its file first, and is joined before the members it uses
    // are destroyed.
    ~Compressors() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // Entry i, compressed; call with i = 0, 1, 2, ... in turn.
    Result<Compressed> take(std::size_t i) {
        std::unique_lock lock(mutex_);
        if (threads_.empty()) {
            lock.unlock();
            return compress_file(release_.entries[i], own_cursor_, spill_folder_);
        }
        // Cannot wait forever for its turn: entry i lies within the window, so a worker may start
        // it whatever its size.
        changed_.wait(lock, [&] { return results_[i].has_value(); });
        Result<Compressed> result = std::move(*results_[i]);
        // Moving the value out leaves the optional engaged, so it is emptied explicitly. Asking
        // for the same entry again would wait forever.
        results_[i].reset();
        taken_ = i + 1;
        pending_bytes_ -= release_.entries[i].size;
        // Both taken_ and pending_bytes_ changed, and either may let a waiting worker start.
        changed_.notify_all();
        return result;
    }

private:
    // Workers run ahead of the writer, so that one large file does not hold the others up: by a
    // few entries always, and further while what waits to be written stays within a bound.
    bool may_start() const {
        // Sizes are uncompressed. With a window of 16 and nothing taken, entries 0 to 15 start
        // regardless; entry 16 must fit, so with 60 MiB pending a 5 MiB file waits.
        return next_ < taken_ + window_ ||
               pending_bytes_ + release_.entries[next_].size <= k_pending_bytes;
    }

    void work() {
        FolderCursor cursor(release_.root_fd.get());  // one descriptor per thread
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                // The order of the tests matters: may_start() reads entries[next_], which exists
                // only while next_ is below the entry count.
                changed_.wait(lock, [&] { return stop_ || next_ >= results_.size() || may_start(); });
                if (stop_ || next_ >= results_.size()) return;
                // Claimed under the lock, so no two workers get the same entry. The size charged
                // here is the same amount take() gives back.
                i = next_++;
                pending_bytes_ += release_.entries[i].size;
            }
            // Done without the lock, so that the other workers and the writer can go on meanwhile.
            Result<Compressed> result = compress_file(release_.entries[i], cursor, spill_folder_);
            {
                std::lock_guard lock(mutex_);
                results_[i] = std::move(result);
            }
            // The writer and the workers wait on the same condition; waking just one could pick a
            // worker and leave the writer asleep.
            changed_.notify_all();
        }
    }

    const ReleaseFolder& release_;
    fs::path spill_folder_;
    FolderCursor own_cursor_;  // for take() when no thread could be started
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Result<Compressed>>> results_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    std::size_t window_ = 2;
    std::uint64_t pending_bytes_ = 0;  // of the files started and not yet written
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

bool has_non_ascii(const std::string& name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Expects a release from read_release_folder: its limits on entries, name lengths and total bytes
// are what let these values fit the 16-bit and 32-bit ZIP fields. Progress is called on the
// caller's thread after each entry.
Result<WrittenArchive> write_release_archive(const ReleaseFolder& release, const fs::path& path,
                                             const ArchiveProgress& progress) {
    // Beside the target, so the rename stays within one folder and path never shows a half-written
    // archive.
    const fs::path partial = path.string() + ".partial";
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(partial.string() + ": " + system_error_text(errno));
    // Removes the partial file on every return below until kept is set. It refers to partial,
    // which must outlive it.
    struct RemoveUnlessKept {
        const fs::path& file;
        bool kept = false;
        ~RemoveUnlessKept() {
            if (!kept) ::unlink(file.c_str());
        }
    } cleanup{partial};
    auto digest = Sha256::create();
    if (!digest) return std::unexpected(digest.error());
    ArchiveFile archive(std::move(fd), std::move(*digest));

    Bytes directory;
    Bytes header;
    const auto buffer = std::make_unique_for_overwrite<char[]>(k_chunk);
    std::uint64_t done = 0;
    {
        // A bare file name has an empty parent, which open() would reject, so "." stands for the
        // current folder.
        Compressors compressors(release, path.parent_path().empty() ? fs::path(".") : path.parent_path());
        for (std::size_t i = 0; i < release.entries.size(); ++i) {
            if (shutdown_requested()) return fail("interrupted");
            const FolderEntry& entry = release.entries[i];
            auto compressed = compressors.take(i);
            if (!compressed) return std::unexpected(compressed.error());
            const std::uint16_t flags = has_non_ascii(entry.name) ? k_utf8_names : 0;
            const std::uint16_t method = entry.folder ? 0 : 8;
            // Read before the header is written: the directory must point at the start of the
            // local header, not at the data.
            const std::uint64_t offset = archive.offset();
            header.clear();
            // Local header. CRC and sizes can be given up front, without a trailing data
            // descriptor, because the entry is already fully compressed. The 20 means ZIP version
            // 2.0, which deflate and folders need.
            header.u32(0x04034b50);
            header.u16(20);
            header.u16(flags);
            header.u16(method);
            header.u16(0);
            header.u16(k_dos_date);
            header.u32(compressed->crc);
            header.u32(compressed->compressed_size);
            header.u32(compressed->size);
            header.u16(static_cast<std::uint32_t>(entry.name.size()));
            header.u16(0);
            header.text(entry.name);
            if (auto put = archive.put(header.str()); !put) return std::unexpected(put.error());
            const std::string_view in_memory(reinterpret_cast<const char*>(compressed->bytes.data()),
                                             compressed->bytes.size());
            if (auto put = archive.put(in_memory); !put) return std::unexpected(put.error());
            if (compressed->spill) {
                if (auto copied = archive.copy_from(compressed->spill.get(),
                                                    compressed->compressed_size -
                                                        compressed->bytes.size(),
                                                    buffer.get());
                    !copied)
                    return std::unexpected(copied.error());
            }
            // Of a file's own permissions only the execute bit survives: 0600 becomes 0644 and
            // 0700 becomes 0755.
            const std::uint32_t mode = entry.folder ? 040755 : entry.executable ? 0100755 : 0100644;
            // The directory record repeats the local header's flags, method, CRC, sizes and name,
            // and the two must agree. It adds the mode and the header's offset.
            directory.u32(0x02014b50);
            directory.u16((3 << 8) | 20);  // made by: Unix
            directory.u16(20);
            directory.u16(flags);
            directory.u16(method);
            directory.u16(0);
            directory.u16(k_dos_date);
            directory.u32(compressed->crc);
            directory.u32(compressed->compressed_size);
            directory.u32(compressed->size);
            directory.u16(static_cast<std::uint32_t>(entry.name.size()));
            directory.u16(0);
            directory.u16(0);
            directory.u16(0);
            directory.u16(0);
            // The Unix mode sits in the upper 16 bits: an executable, 0100755 or 0x81ED, gives
            // 0x81ED0000. A folder gives 0x41ED0010, where 0x10 is the DOS directory attribute.
            directory.u32((std::uint64_t{mode} << 16) | (entry.folder ? 0x10 : 0));
            directory.u32(offset);
            directory.text(entry.name);
            // Counts uncompressed bytes, so the last call reports the release's total_bytes.
            done += entry.size;
            if (progress) progress(done);
        }
    }
    const std::uint64_t directory_offset = archive.offset();
    Bytes end;
    end.u32(0x06054b50);
    end.u16(0);
    end.u16(0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-file archive.
    end.u16(static_cast<std::uint32_t>(release.entries.size()));
    end.u16(static_cast<std::uint32_t>(release.entries.size()));
    end.u32(directory.str().size());
    end.u32(directory_offset);
    end.u16(0);
    if (auto put = archive.put(directory.str()); !put) return std::unexpected(put.error());
    if (auto put = archive.put(end.str()); !put) return std::unexpected(put.error());
    // Only known now, since compressed sizes and the directory both count. A refusal removes the
    // partial file.
    if (auto allowed = check_archive_size(archive.offset()); !allowed)
        return fail("the archive comes to " + std::to_string(archive.offset()) +
                    " bytes, more than the " + std::to_string(k_max_archive_bytes) +
                    " a release manifest may name" + players_would_see(allowed.error().message));
    // Before the rename, so that a crash cannot leave the final name on data that never reached
    // the disk.
    if (::fsync(archive.fd()) != 0) return fail(partial.string() + ": " + system_error_text(errno));
    WrittenArchive written{archive.offset(), archive.finish_hex()};
    if (::rename(partial.c_str(), path.c_str()) != 0)
        return fail(path.string() + ": " + system_error_text(errno));
    // The partial name no longer exists after the rename, so there is nothing left to remove.
    cleanup.kept = true;
    return written;
}

}  // namespace quarrydon::publish
