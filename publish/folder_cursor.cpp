/*
 * Steps a descriptor through a folder tree one level at a time. go_to opens the cursor's own
 * descriptor on its first call, so it must come before down or up; it then climbs with up until
 * the current folder is a prefix of the target, and descends with down. The descriptor, the path
 * text and the stack of levels change together, only after a step's checks pass, so a failed step
 * leaves the cursor where the last good one put it.
 */
#include "folder_cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "display_name.hpp"
#include "platform/files.hpp"

namespace quarrydon::publish {

namespace {

// O_DIRECTORY refuses anything but a folder before opening it, so a named pipe put in a
// folder's place cannot hold the open up.
constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<FileIdentity> identify(int fd, std::string_view subject) {
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return fail(display_name(subject) + ": " + system_error_text(errno));
    return FileIdentity{status.st_dev, status.st_ino};
}

std::string_view without_slash(std::string_view folder) {
    return folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
}

}  // namespace

std::unexpected<LauncherError> changed_while_publishing(std::string_view subject,
                                                        std::string_view folder,
                                                        std::string_view what) {
    // With the slash off, folder "a/b/" equals subject "a/b" and the detail is what alone; for
    // subject "a/b/f" it reads "a/b is gone".
    folder = without_slash(folder);
    const std::string detail = folder.empty() || folder == subject
                                   ? std::string(what)
                                   : display_name(folder) + " is " + std::string(what);
    return fail(display_name(subject) + ": changed while it was being published (" + detail + ")");
}

Result<void> FolderCursor::go_to(std::string_view folder, std::string_view subject) {
    if (!fd_) {
        UniqueFd top(::fcntl(top_, F_DUPFD_CLOEXEC, 0));
        if (!top) return fail(display_name(subject) + ": " + system_error_text(errno));
        auto identity = identify(top.get(), subject);
        if (!identity) return std::unexpected(identity.error());
        fd_ = std::move(top);
        levels_.push_back(Level{0, *identity});
    }
    // The closing slash makes this compare whole names: from "a/b/", the target "a/bc/" first
    // climbs to "a/". The top's empty path is a prefix of everything, so the loop ends there at
    // the latest.
    while (!folder.starts_with(folder_))
        if (auto moved = up(subject); !moved) return moved;
    std::size_t at = folder_.size();
    while (at < folder.size()) {
        std::size_t end = folder.find('/', at);
        if (end == std::string_view::npos) end = folder.size();
        if (auto moved = down(folder.substr(at, end - at), subject); !moved) return moved;
        at = end + 1;
    }
    return {};
}

Result<void> FolderCursor::down(std::string_view name, std::string_view subject,
                                const FileIdentity* expected) {
    const std::string own(name);
    const std::string next = folder_ + own;
    if (own.empty() || own == "." || own == "..")  // only ever given names the walk read
        return fail(display_name(subject) + ": no folder " + display_name(next));
    UniqueFd child(::openat(fd_.get(), own.c_str(), k_folder_flags));
    if (!child) {
        // Kept before fstatat can overwrite errno.
        const int error = errno;
        struct stat status;
        if (error == ENOENT) return changed_while_publishing(subject, next, "gone");
        // With O_DIRECTORY and O_NOFOLLOW together a link may fail as ENOTDIR rather than ELOOP,
        // so the entry itself is looked at.
        if (error == ELOOP ||
            (error == ENOTDIR &&
             ::fstatat(fd_.get(), own.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(status.st_mode)))
            return changed_while_publishing(subject, next, "now a symbolic link");
        if (error == ENOTDIR) return changed_while_publishing(subject, next, "no longer a folder");
        return fail(display_name(subject) + ": " + system_error_text(error));
    }
    auto identity = identify(child.get(), subject);
    if (!identity) return std::unexpected(identity.error());
    if (expected != nullptr && *identity != *expected)
        return changed_while_publishing(subject, next, "another folder now");
    // The length is taken before folder_ grows: stepping from "a/" to "a/b/" stores 2, the length
    // up cuts the path back to.
    levels_.push_back(Level{folder_.size(), *identity});
    folder_ = next + "/";
    fd_ = std::move(child);
    return {};
}

Result<void> FolderCursor::up(std::string_view subject) {
    // The top is the first level, and its ".." lies outside the tree.
    if (levels_.size() < 2) return fail(display_name(subject) + ": no folder above the top");
    UniqueFd parent(::openat(fd_.get(), "..", k_folder_flags));
    if (!parent) return fail(display_name(subject) + ": " + system_error_text(errno));
    auto identity = identify(parent.get(), subject);
    if (!identity) return std::unexpected(identity.error());
    // ".." is wherever the folder is now: anywhere but where it was, and the cursor would no
    // longer be where it believes.
    if (*identity != levels_[levels_.size() - 2].identity)
        return changed_while_publishing(subject, folder_, "elsewhere now");
    // The length must be read before pop_back drops the level holding it.
    folder_.resize(levels_.back().name_length);
    levels_.pop_back();
    fd_ = std::move(parent);
    return {};
}

}  // namespace quarrydon::publish
