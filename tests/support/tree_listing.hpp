// What a folder holds, as one comparable value: every path below it (relative, "/"-separated)
// mapped to "folder", "link to TARGET", or the file's permissions in octal, a space and its
// content.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quarrydon::testing {

std::map<std::string, std::string> list_tree(const std::filesystem::path& root);

// The number of descriptors this process has open.
std::size_t open_descriptor_count();

}  // namespace quarrydon::testing
