/*
 * Captures a folder tree, or the number of open descriptors, as a value a test can compare before
 * and after an action. Both start their walk with an error_code, so a folder that cannot be opened
 * gives an empty map or a zero count instead of an exception.
 */
#include "support/tree_listing.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quarrydon::testing {

std::map<std::string, std::string> list_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        struct stat status;
        // lstat describes the link itself, so a link is recorded by its target text even when that
        // target is missing.
        if (::lstat(it->path().c_str(), &status) != 0) {
            tree[name] = "unreadable";
        } else if (S_ISLNK(status.st_mode)) {
            tree[name] = "link to " + fs::read_symlink(it->path(), error).string();
        } else if (S_ISDIR(status.st_mode)) {
            tree[name] = "folder";
        } else {
            char permissions[8];
            std::snprintf(permissions, sizeof permissions, "%04o", status.st_mode & 07777);
            std::ifstream in(it->path(), std::ios::binary);
            tree[name] = std::string(permissions) + " " +
                         std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    std::error_code error;
    // The walk's own descriptor is listed too, so the count suits comparing two calls better than
    // reading one alone.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

}  // namespace quarrydon::testing
