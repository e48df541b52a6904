/*
 * Wraps system calls and std::filesystem so that a failure comes back as the system's message,
 * while the yes-or-no tests answer false for any failure. Reads, writes, syncs and locks that a
 * signal interrupts are tried again. Each errno is read right after the call that set it, before
 * another call can change it. Descriptors opened here sit in a UniqueFd, so early returns close
 * them.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

namespace quarrydon {

std::string system_error_text(int err) { return std::system_category().message(err); }

// Each pass drops what the kernel took: of 10 bytes with 4 written, the next call offers the last
// 6. Empty data succeeds without a system call; after a failure, the bytes already written stay
// written.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) return fail("Nothing could be written");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_descriptor(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return fail(system_error_text(errno));
    return {};
}

Result<void> sync_file_system(int fd) {
    while (::syncfs(fd) != 0)
        if (errno != EINTR) return fail(system_error_text(errno));
    return {};
}

void EarlyWriteBack::start() {
    // Only starts the write-out of pages not already on their way; it does not wait for them.
    (void)::sync_file_range(fd_, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_),
                            SYNC_FILE_RANGE_WRITE);
    // Moves on even if the call failed, since the later sync covers those bytes anyway. After
    // writes of 5 and 4 MiB the range is 0 to 9 MiB, and the next one begins at 9 MiB.
    start_ = end_;
}

// The old content is gone once the open succeeds, so a later failure leaves the file empty or
// partly written. Nothing is synced here.
Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return fail(system_error_text(errno));
    if (auto written = write_all(file.get(), text); !written) return written;
    // Closed by hand because close can report a late write error, which a destructor could not
    // return. release() comes first so that the descriptor is not closed twice.
    if (::close(file.release()) != 0) return fail(system_error_text(errno));
    return {};
}

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_executable_file_at(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & S_IXUSR) != 0;
}

bool exists_at(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(system_error_text(errno));
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (got == 0) break;
        // Counts the bytes really read, so a file that grows meanwhile is caught too. With a
        // max_size of 10, ten bytes pass and an eleventh fails.
        if (data.size() + static_cast<std::size_t>(got) > max_size)
            return fail(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

Result<std::filesystem::path> current_executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (got < 0) return fail(system_error_text(errno));
        // readlink cuts a long path without an error and adds no NUL, so a full buffer may hold
        // only part of it: 4096 bytes got means another try with 8192. The path returned includes
        // the executable's file name.
        if (static_cast<std::size_t>(got) < buffer.size())
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(got)));
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::filesystem::path> current_working_dir() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    if (error) return fail(error.message());
    return path;
}

Result<void> make_directories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(error.message());
    return {};
}

namespace {

// Gives a folder just made (as 0700 or less: the umask only takes bits away) its mode; nobody
// else can use it before it has that mode.
Result<void> set_new_folder_mode(const std::filesystem::path& path, mode_t mode) {
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || ::fchmod(folder.get(), mode) != 0) return fail(system_error_text(errno));
    return {};
}

}  // namespace

Result<void> make_new_folder(const std::filesystem::path& path, mode_t mode) {
    // A mode given to mkdir is cut by the umask (0755 under 077 becomes 0700), so the wanted mode
    // is set afterwards with fchmod, which ignores the umask. If that step fails, the new folder
    // stays.
    if (::mkdir(path.c_str(), 0700) != 0) return fail(system_error_text(errno));
    return set_new_folder_mode(path, mode);
}

Result<void> make_folder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) == 0) return set_new_folder_mode(path, mode);
    // EEXIST says only that something is there. stat follows links, so a link to a folder passes,
    // a file gives ENOTDIR and a dangling link fails in stat itself.
    if (errno != EEXIST) return fail(system_error_text(errno));
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return fail(system_error_text(errno));
    if (!S_ISDIR(status.st_mode)) return fail(system_error_text(ENOTDIR));
    return {};
}

Result<std::optional<UniqueFd>> try_lock_folder(const std::filesystem::path& path) {
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail(system_error_text(errno));
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is an ordinary answer, kept apart from failure by the empty
        // optional.
        if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
        if (errno != EINTR) return fail(system_error_text(errno));
    }
    // The caller must keep this descriptor for as long as it needs the lock.
    return std::optional<UniqueFd>(std::move(folder));
}

Result<bool> rename_unless_taken(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    // EINVAL: the file system has no RENAME_NOREPLACE; ENOSYS: the kernel or a system-call filter
    // has no renameat2. A plain rename replaces only an empty folder or, for a file, a file.
    if (errno != EINVAL && errno != ENOSYS) return fail(system_error_text(errno));
    // A plain rename would not refuse a file or an empty folder at to, so this test must come
    // before it. A filled folder that appears in between makes the rename fail and also counts as
    // taken.
    if (exists_at(to)) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST || errno == ENOTEMPTY) return false;
    return fail(system_error_text(errno));
}

}  // namespace quarrydon
