#include "update/extract_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "update/bundle_writer.hpp"
#include "update/entry_mode.hpp"
#include "update/release_rules.hpp"
#include "update/zip_archive.hpp"

namespace quarrydon {

namespace {

// Each thread copies through one buffer of this size, whatever the archive holds.
constexpr std::size_t k_copy_buffer_bytes = 256 * 1024;

// An entry that passed every check that needs only the central directory.
struct CheckedEntry {
    zip_uint64_t index;
    std::string name;  // trailing "/" removed
    bool folder;
    std::uint32_t permissions;  // of a file: 0755 or 0644
    std::uint64_t declared_size;
    EntryData data;
};

struct CheckedArchive {
    std::vector<CheckedEntry> entries;     // in central-directory order, up to the first refusal
    std::optional<LauncherError> refusal;  // why the entry after them was refused
};

// Runs every check of an entry that comes before its first byte is written, in order: its data
// can be read (not encrypted, stored or deflate), its name is safe (and not the place of the
// installation's own ".complete" marker), it is no link, and the declared sizes so far stay
// within the limit. All of it comes from the central directory, so each entry is opened once,
// when it is copied. Doing this for the whole directory up front lets
// the copying run ahead on two threads; it stops at the first refusal, since nothing after it is
// ever written.
Result<CheckedEntry> check_entry(const ZipArchive& archive, zip_uint64_t index,
                                 std::uint64_t& total) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return fail(archive.error_text());
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 ||
        stat.encryption_method != ZIP_EM_NONE)
        return fail(zip_error_text(ZIP_ER_NOPASSWD));
    // Release archives hold stored and deflate entries only; nothing else gets near a
    // decompressor.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
        return fail(zip_error_text(ZIP_ER_COMPNOTSUPP));
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.valid & ZIP_STAT_CRC) == 0)
        return fail(std::string(k_invalid_update_archive));

    CheckedEntry entry{index, stat.name, false, 0644, stat.size,
                       EntryData{stat.comp_method, stat.crc}};
    entry.folder = entry.name.ends_with('/');
    while (entry.name.ends_with('/')) entry.name.pop_back();
    if (auto name = check_entry_name(entry.name); !name) return std::unexpected(name.error());

    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &host, &attributes) != 0)
        return fail(archive.error_text());
    const auto mode = entry_unix_mode(host, attributes);
    if (auto allowed = check_entry_mode(mode); !allowed) return std::unexpected(allowed.error());
    entry.permissions = installed_file_permissions(mode);

    if (auto counted = add_declared_size(total, entry.declared_size); !counted)
        return std::unexpected(counted.error());
    return entry;
}

CheckedArchive check_entries(const ZipArchive& archive, zip_int64_t count) {
    CheckedArchive checked;
    checked.entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto entry = check_entry(archive, static_cast<zip_uint64_t>(i), total);
        if (!entry) {
            checked.refusal = entry.error();
            break;
        }
        checked.entries.push_back(std::move(*entry));
    }
    return checked;
}

// The process's file-creation mask, as the kernel reports it; nothing when it cannot be read.
// Read, not set and put back: umask() changes it for every thread at once.
std::optional<mode_t> file_creation_mask() {
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status) return std::nullopt;
    char text[4096];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = ::read(status.get(), text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (length == sizeof text - 1) break;
    }
    const std::string_view lines(text, length);
    const std::size_t at = lines.find("\nUmask:\t");
    if (at == std::string_view::npos) return std::nullopt;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 8; i < lines.size() && lines[i] >= '0' && lines[i] <= '7'; ++i) {
        mask = mask * 8 + static_cast<mode_t>(lines[i] - '0');
        ++digits;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    return mask;
}

// Streams one entry's data into its new file and gives the file its permissions (unless it was
// created with them). The reader hands back whatever the data holds, also past the size the
// archive declares, so the count is ours: the size limit would bound nothing otherwise.
Result<void> fill_file(const ZipArchive& archive, const CheckedEntry& entry, UniqueFd file,
                       bool has_permissions, char* buffer, EntryInflater& inflater,
                       const std::atomic<bool>& abort) {
    auto reader = ZipEntryReader::open(archive, entry.index, entry.data, &inflater);
    if (!reader) return std::unexpected(reader.error());
    const auto wrong_size = [] {
        return fail("Update archive entry does not match its declared size");
    };
    std::uint64_t written = 0;
    EarlyWriteBack write_back(file.get());
    for (;;) {
        if (abort.load()) return fail(std::string(k_update_abandoned));
        auto got = reader->read(buffer, k_copy_buffer_bytes);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        if (*got > entry.declared_size - written) return wrong_size();
        if (auto put = write_all(file.get(), std::string_view(buffer, *got)); !put) return put;
        write_back.written(*got);
        written += *got;
    }
    if (written != entry.declared_size) return wrong_size();
    write_back.finish();
    if (!has_permissions && ::fchmod(file.get(), static_cast<mode_t>(entry.permissions)) != 0)
        return fail(system_error_text(errno));
    if (::close(file.release()) != 0) return fail(system_error_text(errno));
    return {};
}

// The checked entries, extracted by one or two threads. Files and folders are created in
// central-directory order under one lock (so an entry that clashes with an earlier one fails just
// as it would one by one), and filled outside it. Of the entries that fail, the earliest one's
// failure is the outcome; no entry after it is started.
class Extraction {
public:
    // mask: the file-creation mask, when known. A file whose permissions it leaves whole is
    // created with them, which saves a system call per file; otherwise it is created 0666 and
    // given its permissions once written.
    Extraction(const std::vector<CheckedEntry>& entries, BundleWriter writer,
               std::optional<mode_t> mask, const std::atomic<bool>& abort,
               const std::function<void(std::uint64_t)>& on_file_written)
        : entries_(entries),
          abort_(abort),
          on_file_written_(on_file_written),
          mask_(mask),
          writer_(std::move(writer)) {}

    void work(const ZipArchive& archive) {
        const auto buffer = std::make_unique<char[]>(k_copy_buffer_bytes);
        EntryInflater inflater;
        for (;;) {
            std::size_t at = 0;
            UniqueFd file;
            bool has_permissions = false;
            {
                std::lock_guard lock(mutex_);
                if (next_ >= entries_.size() || next_ > failed_at_) return;
                at = next_++;
                if (abort_.load()) {
                    record(at, LauncherError{std::string(k_update_abandoned)});
                    return;
                }
                const CheckedEntry& entry = entries_[at];
                if (entry.folder) {
                    if (auto made = writer_.make_folder(entry.name); !made)
                        record(at, made.error());
                    continue;
                }
                const auto permissions = static_cast<mode_t>(entry.permissions);
                has_permissions = mask_ && (*mask_ & permissions) == 0;
                auto created = writer_.create_file(entry.name, has_permissions ? permissions : 0666);
                if (!created) {
                    record(at, created.error());
                    continue;
                }
                file = std::move(*created);
            }
            if (auto filled = fill_file(archive, entries_[at], std::move(file), has_permissions,
                                        buffer.get(), inflater, abort_);
                !filled) {
                std::lock_guard lock(mutex_);
                record(at, filled.error());
            } else if (on_file_written_) {
                on_file_written_(entries_[at].declared_size);
            }
        }
    }

    // After every worker has returned.
    std::optional<LauncherError> failure() const {
        if (failed_at_ == k_none) return std::nullopt;
        return failure_;
    }

private:
    static constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();

    void record(std::size_t at, const LauncherError& error) {  // with mutex_ held
        if (at >= failed_at_) return;
        failed_at_ = at;
        failure_ = error;
    }

    const std::vector<CheckedEntry>& entries_;
    const std::atomic<bool>& abort_;
    const std::function<void(std::uint64_t)>& on_file_written_;
    const std::optional<mode_t> mask_;
    std::mutex mutex_;
    BundleWriter writer_;  // guarded by mutex_
    std::size_t next_ = 0;
    std::size_t failed_at_ = k_none;
    LauncherError failure_;
};

}  // namespace

Result<void> extract_archive(const UniqueFd& archive_file, const std::filesystem::path& bundle,
                             const std::atomic<bool>& abort, std::uint64_t max_entries,
                             const std::function<void(std::uint64_t)>& on_file_written) {
    auto archive = ZipArchive::open(archive_file);
    if (!archive) return std::unexpected(archive.error());
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    if (count < 0) return fail(std::string(k_invalid_update_archive));
    if (auto allowed = check_entry_count(static_cast<std::uint64_t>(count), max_entries); !allowed)
        return std::unexpected(allowed.error());

    const CheckedArchive checked = check_entries(*archive, count);
    if (!checked.entries.empty()) {
        auto writer = BundleWriter::open(bundle);
        if (!writer) return std::unexpected(writer.error());
        Extraction extraction(checked.entries, std::move(*writer), file_creation_mask(), abort,
                                  on_file_written);

        // A second thread with a handle of its own. Without one (the archive cannot be opened
        // twice, or no thread can be started) the one thread gives the same outcome, only slower.
        std::optional<ZipArchive> second;
        std::thread helper;
        if (checked.entries.size() > 1) {
            if (auto opened = ZipArchive::open(archive_file); opened) second = std::move(*opened);
        }
        if (second) {
            try {
                helper = std::thread([&extraction, &second] { extraction.work(*second); });
            } catch (const std::system_error&) {}
        }
        extraction.work(*archive);
        if (helper.joinable()) helper.join();
        if (auto failure = extraction.failure()) return std::unexpected(*failure);
    }
    if (checked.refusal) return std::unexpected(*checked.refusal);
    return {};
}

}  // namespace quarrydon
