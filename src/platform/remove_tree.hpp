// Removing a whole tree of files and folders without following links and with a bounded number of
// descriptors, whatever its depth: std::filesystem::remove_all holds one descriptor per level, so
// a tree a few thousand folders deep (an archive entry can name one) outlasts it under the usual
// descriptor limit of 1024.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace quarrydon {

// Removes what is at path and everything below it: a file or a symbolic link itself (a link is
// never followed, at any depth), a folder with its whole tree. Nothing at path is fine. Removes
// all it can; fails with the system's text of the first thing that could not be removed.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace quarrydon
