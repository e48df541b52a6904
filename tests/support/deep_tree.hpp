// Trees far deeper than a process may hold descriptors for, and a lowered descriptor limit to
// meet them under.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace quarrydon::testing {

// Makes depth nested folders "d" below root (root/d/d/.../d), holding at most two descriptors
// at a time; a file "leaf" at the bottom. Fails the current test when it cannot.
void make_folder_chain(const std::filesystem::path& root, std::size_t depth);

// The archive name of the same chain as a folder entry: "d/d/.../d/".
std::string folder_chain_name(std::size_t depth);

// Lowers this process's soft limit on open descriptors for as long as the object lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit previous_{};
    bool lowered_ = false;
};

}  // namespace quarrydon::testing
