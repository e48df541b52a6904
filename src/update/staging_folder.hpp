// One updater run's staging folder (".incoming-<32 hex digits>" in the releases folder), locked
// for as long as the run lives: the run holds an flock on a close-on-exec descriptor of the
// folder, which the kernel lets go when the process ends, however it ends. A folder whose lock
// nobody holds belongs to a run that is over (a launcher killed in the middle of an update), and
// the next update removes it; a live run's folder is never touched.
#pragma once

#include <filesystem>
#include <utility>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

class StagingFolder {
public:
    // Creates a new staging folder (mode 0700) in releases, an existing folder, and locks it.
    // Fails with the system's text.
    static Result<StagingFolder> create(const std::filesystem::path& releases);

    StagingFolder(StagingFolder&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Removes the folder with everything in it, then lets go of the lock. A failure to remove it
    // leaves it to the next update.
    ~StagingFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    StagingFolder(std::filesystem::path path, UniqueFd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    UniqueFd lock_;
};

// Removes every staging folder in releases whose lock nobody holds, with what is in it. Only
// names of exactly the staging pattern are looked at; one that is a symbolic link is removed as a
// link, never followed; anything else of that name is left alone. Failures are skipped: what
// cannot be removed now is tried again by the next update.
void remove_abandoned_staging_folders(const std::filesystem::path& releases);

}  // namespace quarrydon
