// Files and folders, with the operating system's own text on failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace quarrydon {

// The text of errno value err, e.g. "No such file or directory".
std::string system_error_text(int err);

// The whole file. A file longer than max_size fails with "<path> is larger than <n> bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_size);

// The folder of the running executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable_path();

// The current working folder.
Result<std::filesystem::path> current_working_dir();

// Creates the folder and every missing parent; an existing folder is fine.
Result<void> make_directories(const std::filesystem::path& path);

}  // namespace quarrydon
