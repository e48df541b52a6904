#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace quarrydon {

namespace {

constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folder streams kept open at once: the deepest ones of the way down. A level above them whose
// stream was closed is opened again through ".." on the way back up, and read from its start.
constexpr std::size_t k_open_levels = 16;

struct FolderId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FolderId&) const = default;
};

// One folder on the way from the top of the tree to the one being emptied.
struct Level {
    DIR* stream;       // nullptr while closed to stay within k_open_levels
    FolderId id;       // what ".." must lead back to
    std::string name;  // its name in the level above; empty for the top
};

// Walks the tree depth first: files and links are unlinked as they are read, a folder is entered,
// emptied and removed from its parent on the way back up. Going back up through ".." is checked
// against the folder's device and inode, so a folder moved elsewhere meanwhile stops the walk
// rather than leading it out of the tree.
class TreeRemoval {
public:
    TreeRemoval() = default;
    TreeRemoval(const TreeRemoval&) = delete;
    TreeRemoval& operator=(const TreeRemoval&) = delete;
    ~TreeRemoval() {
        for (Level& level : levels_)
            if (level.stream != nullptr) ::closedir(level.stream);
    }

    // Empties the folder open as top. Returns the errno of the first failure, or 0.
    int empty(UniqueFd top) {
        if (!enter(std::move(top), {})) return first_error_;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            errno = 0;
            const dirent* entry = ::readdir(level.stream);
            if (entry == nullptr) {
                if (errno != 0) note(errno);
                if (!leave()) break;
                continue;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            remove_entry(::dirfd(level.stream), name, entry->d_type);
        }
        return first_error_;
    }

private:
    void note(int error) {
        if (first_error_ == 0) first_error_ = error;
    }

    static bool identify(int fd, FolderId& id) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return false;
        id = {status.st_dev, status.st_ino};
        return true;
    }

    void remove_entry(int parent, const char* name, unsigned char type) {
        bool folder = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) note(errno);
                return;
            }
            folder = S_ISDIR(status.st_mode);
        }
        if (!folder) {
            if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) note(errno);
            return;
        }
        UniqueFd child(::openat(parent, name, k_folder_flags));
        if (!child) {
            // Replaced by a link or a file since it was read: removed as what it is now.
            if (errno == ELOOP || errno == ENOTDIR) {
                if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) note(errno);
            } else if (errno != ENOENT) {
                note(errno);
            }
            return;
        }
        enter(std::move(child), name);
    }

    // Makes the open folder the deepest level, unless it already failed to go once.
    bool enter(UniqueFd folder, std::string name) {
        FolderId id{};
        if (!identify(folder.get(), id)) {
            note(errno);
            return false;
        }
        if (kept_.contains(id)) return false;
        if (open_ == k_open_levels) {
            for (Level& level : levels_) {
                if (level.stream == nullptr) continue;
                ::closedir(level.stream);
                level.stream = nullptr;
                --open_;
                break;
            }
        }
        DIR* stream = ::fdopendir(folder.get());
        if (stream == nullptr) {
            note(errno);
            kept_.insert(id);
            return false;
        }
        (void)folder.release();  // the stream owns it now
        levels_.push_back(Level{stream, id, std::move(name)});
        ++open_;
        return true;
    }

    // The deepest level has been read to its end: close it and remove it from the level above,
    // opening that one again first if it was closed. False when the walk cannot go on.
    bool leave() {
        Level done = std::move(levels_.back());
        levels_.pop_back();
        if (levels_.empty()) {
            ::closedir(done.stream);
            --open_;
            return false;
        }
        Level& parent = levels_.back();
        if (parent.stream == nullptr) {
            UniqueFd up(::openat(::dirfd(done.stream), "..", k_folder_flags));
            FolderId id{};
            const bool same = up && identify(up.get(), id) && id == parent.id;
            if (!up) note(errno);
            else if (!same) note(ESTALE);  // the tree was moved while it was being removed
            if (same) {
                parent.stream = ::fdopendir(up.get());
                if (parent.stream == nullptr) note(errno);
                else (void)up.release();
            }
            if (parent.stream == nullptr) {
                ::closedir(done.stream);
                --open_;
                return false;
            }
            ++open_;
        }
        ::closedir(done.stream);
        --open_;
        if (::unlinkat(::dirfd(parent.stream), done.name.c_str(), AT_REMOVEDIR) != 0 &&
            errno != ENOENT) {
            note(errno);
            kept_.insert(done.id);  // not entered again when the parent is read once more
        }
        return true;
    }

    std::vector<Level> levels_;
    std::size_t open_ = 0;
    std::set<FolderId> kept_;  // folders that could not be removed
    int first_error_ = 0;
};

}  // namespace

Result<void> remove_tree(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        return fail(system_error_text(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
        return {};
    }
    UniqueFd top(::open(path.c_str(), k_folder_flags));
    if (!top) {
        if (errno == ENOENT) return {};
        if (errno != ELOOP && errno != ENOTDIR) return fail(system_error_text(errno));
        // Replaced by a link or a file after the test above.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
        return {};
    }
    int error = 0;
    {
        TreeRemoval removal;
        error = removal.empty(std::move(top));
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && error == 0) error = errno;
    if (error != 0) return fail(system_error_text(error));
    return {};
}

}  // namespace quarrydon
