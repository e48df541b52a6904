#include "update/bundle_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"

namespace quarrydon {

namespace {

constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder part of a name, normalised: empty and "." components dropped, joined by "/".
std::string folder_path(std::string_view name) {
    std::string path;
    while (!name.empty()) {
        const std::size_t end = name.find('/');
        const std::string_view component = name.substr(0, end);
        name = end == std::string_view::npos ? std::string_view() : name.substr(end + 1);
        if (component.empty() || component == ".") continue;
        if (!path.empty()) path += '/';
        path += component;
    }
    return path;
}

// Opens the folder component inside parent, making it first when it is missing.
Result<UniqueFd> open_or_make(int parent, const std::string& component) {
    UniqueFd fd(::openat(parent, component.c_str(), k_folder_flags));
    if (!fd && errno == ENOENT) {
        // Made as 0700 or less (the umask only takes bits away), then given 0755 whatever the
        // umask.
        if (::mkdirat(parent, component.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(system_error_text(errno));
        fd.reset(::openat(parent, component.c_str(), k_folder_flags));
        if (fd && ::fchmod(fd.get(), 0755) != 0) return fail(system_error_text(errno));
    }
    if (!fd) return fail(system_error_text(errno));
    return fd;
}

}  // namespace

Result<BundleWriter> BundleWriter::open(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), k_folder_flags));
    if (!fd) return fail(system_error_text(errno));
    return BundleWriter(std::move(fd));
}

Result<int> BundleWriter::folder(std::string_view path) {
    if (path.empty()) return root_.get();
    if (last_ && path == last_path_) return last_.get();

    // Start below the last folder when the path lies inside it (the next subfolder of an archive
    // usually does), else at the root.
    std::string_view rest = path;
    UniqueFd current;
    if (last_ && path.size() > last_path_.size() && path.starts_with(last_path_) &&
        path[last_path_.size()] == '/') {
        rest.remove_prefix(last_path_.size() + 1);
        current = std::move(last_);
    }
    last_path_.clear();
    last_.reset();
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string component(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto next = open_or_make(current ? current.get() : root_.get(), component);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    last_path_ = path;
    last_ = std::move(current);
    return last_.get();
}

Result<void> BundleWriter::make_folder(std::string_view name) {
    auto made = folder(folder_path(name));
    if (!made) return std::unexpected(made.error());
    return {};
}

Result<UniqueFd> BundleWriter::create_file(std::string_view name, mode_t mode) {
    // The last component is the file's own name, even "." (which the system then refuses): the
    // caller never passes a name that ends in "/".
    const std::size_t slash = name.rfind('/');
    const std::string file_name(slash == std::string_view::npos ? name : name.substr(slash + 1));
    auto parent = folder(
        folder_path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash)));
    if (!parent) return std::unexpected(parent.error());
    UniqueFd file(::openat(*parent, file_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return fail(system_error_text(errno));
    return file;
}

}  // namespace quarrydon
