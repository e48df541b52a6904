#include "update/staging_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/remove_tree.hpp"
#include "update/release_layout.hpp"

namespace quarrydon {

namespace fs = std::filesystem;

namespace {

// Between its mkdir and its flock a new folder is unlocked, and another launcher's update may take
// it for abandoned and remove it. So the lock counts only once the name still leads to the folder
// locked; otherwise the run starts again under a new name.
constexpr int k_attempts = 8;

bool still_there(int folder, const fs::path& path) {
    struct stat locked {};
    struct stat named {};
    return ::fstat(folder, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

}  // namespace

Result<StagingFolder> StagingFolder::create(const fs::path& releases) {
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto random = secure_random_hex(16);
        if (!random) return std::unexpected(random.error());
        fs::path path = staging_dir(releases, *random);
        if (::mkdir(path.c_str(), 0700) != 0) return fail(system_error_text(errno));
        auto lock = try_lock_folder(path);
        if (!lock && exists_at(path)) return std::unexpected(lock.error());
        if (!lock || !*lock || !still_there((*lock)->get(), path)) continue;
        // Private, whatever the umask took away from the mkdir above.
        if (::fchmod((*lock)->get(), 0700) != 0) {
            const int error = errno;
            (void)remove_tree(path);
            return fail(system_error_text(error));
        }
        return StagingFolder(std::move(path), std::move(**lock));
    }
    return fail(system_error_text(EAGAIN));
}

StagingFolder::~StagingFolder() {
    if (path_.empty()) return;
    // Removed while still locked, so no other update starts on it meanwhile.
    (void)remove_tree(path_);
}

void remove_abandoned_staging_folders(const fs::path& releases) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(releases, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (is_staging_name(name)) names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
        const fs::path path = releases / name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
            (void)::unlink(path.c_str());
            continue;
        }
        if (!S_ISDIR(status.st_mode)) continue;
        auto lock = try_lock_folder(path);
        if (!lock || !*lock) continue;  // a live run's, or gone meanwhile
        (void)remove_tree(path);
    }
}

}  // namespace quarrydon
