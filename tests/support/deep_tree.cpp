/*
 * Builds a folder chain by stepping from one open folder to the next, and lowers the descriptor
 * limit for a scope. Each name is resolved relative to the current folder's descriptor, so the
 * full path never has to fit the system's limit on path length.
 */
#include "support/deep_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarrydon::testing {

void make_folder_chain(const std::filesystem::path& root, std::size_t depth) {
    int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(current, 0) << root << ": " << std::strerror(errno);
    for (std::size_t level = 0; level < depth; ++level) {
        int next = -1;
        if (::mkdirat(current, "d", 0755) == 0)
            next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Saved before close, which may overwrite errno; it holds the error of mkdirat or openat,
        // whichever failed. A folder "d" that already exists counts as a failure too.
        const int error = errno;
        ::close(current);
        ASSERT_GE(next, 0) << "level " << level << ": " << std::strerror(error);
        current = next;
    }
    const int leaf = ::openat(current, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int error = errno;
    ::close(current);
    ASSERT_GE(leaf, 0) << std::strerror(error);
    ::close(leaf);
}

std::string folder_chain_name(std::size_t depth) {
    std::string name;
    for (std::size_t level = 0; level < depth; ++level) name += "d/";
    return name;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) {
        ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
        return;
    }
    rlimit lowered = previous_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
        return;
    }
    // Set only after both calls succeed, so the destructor never restores a limit that was not
    // read or not changed.
    lowered_ = true;
}

DescriptorLimit::~DescriptorLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &previous_);
}

}  // namespace quarrydon::testing
