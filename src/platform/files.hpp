// Files and folders, with the operating system's own text on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

// The text of errno value err, e.g. "No such file or directory".
std::string system_error_text(int err);

// Writes all of data to fd, retrying short writes and EINTR. Fails with the system's text.
Result<void> write_all(int fd, std::string_view data);

// Puts what was written to fd on storage (fsync, again when a signal interrupts it). Fails with the
// system's text, which reports a write-back error of the file since fd was opened.
Result<void> sync_descriptor(int fd);

// Puts everything written on the file system that holds the open file or folder fd on storage
// (syncfs): one call for a whole tree of new files, far cheaper than a sync of each. Fails with
// the system's text, which reports a write-back error on that file system since fd was opened.
Result<void> sync_file_system(int fd);

// Starts the kernel writing a large file's data to storage while it is being written, a few MiB
// behind the writer, so that the fsync or syncfs that must follow waits only for the tail. The file
// is written from its start, in order. Nothing here fails: that sync reports any write-back error.
// A file smaller than one step is left to that sync: started one by one, thousands of small files
// cost a system call and a separate trip to the disk each, where the sync writes them in a few
// large batches.
class EarlyWriteBack {
public:
    explicit EarlyWriteBack(int fd) : fd_(fd) {}
    // Bytes just written after the earlier ones.
    void written(std::size_t bytes) {
        end_ += bytes;
        if (end_ - start_ >= k_step) start();
    }
    // The file is written: start on what is left of a file that already had a step started.
    void finish() {
        if (start_ > 0 && end_ > start_) start();
    }

private:
    static constexpr std::uint64_t k_step = 8u << 20;
    void start();

    int fd_;
    std::uint64_t start_ = 0;  // write-back started below this offset
    std::uint64_t end_ = 0;    // bytes written
};

// Creates or empties the file at path (never through a symbolic link) and writes text into it.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

// Whether a regular file is at path, following symbolic links.
bool is_regular_file_at(const std::filesystem::path& path);

// Whether a regular file that its owner may execute is at path, following symbolic links.
bool is_executable_file_at(const std::filesystem::path& path);

// Whether anything, a dangling symbolic link included, is at path.
bool exists_at(const std::filesystem::path& path);

// The whole file. A file longer than max_size fails with "<path> is larger than <n> bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_size);

// The folder of the running executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable_path();

// The current working folder.
Result<std::filesystem::path> current_working_dir();

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> make_directories(const std::filesystem::path& path);

// Creates a new folder (its parent must exist) with exactly mode, whatever the umask. Fails with
// the system's text, "File exists" when anything is at path already.
Result<void> make_new_folder(const std::filesystem::path& path, mode_t mode);

// The same, but an existing folder is fine and keeps its mode; a symbolic link to a folder counts
// as one.
Result<void> make_folder(const std::filesystem::path& path, mode_t mode);

// Opens the folder at path (not through a symbolic link) and takes an exclusive flock on it
// without waiting. The lock belongs to the returned descriptor's open file description: it lasts
// until that descriptor is closed or the process ends, is not inherited by programs started
// later (the descriptor is close-on-exec), and conflicts with any other open of the same folder,
// in this process too. nullopt when someone else holds it; fails with the system's text.
Result<std::optional<UniqueFd>> try_lock_folder(const std::filesystem::path& path);

// Renames from to to unless something is already at to. Returns false, and leaves both alone,
// when something is there (also when it appears between a test and the rename: the rename itself
// refuses). Where the file system cannot refuse atomically, a plain rename is used, which still
// fails on anything but an empty folder at to. Fails with the system's text otherwise.
Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quarrydon
