// Runs a built program the way a user would, with an exact environment and working folder, and
// collects its exit status and everything it wrote; the paths of the programs this build made.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/running_program.hpp"

namespace quarrydon::testing {

// env: the whole environment, "NAME=value" each. A program still running after limit is killed.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       const std::filesystem::path& working_dir,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// The whole content of a file; empty when it cannot be opened, what was read when a read fails.
std::string read_text(const std::filesystem::path& path);

// The path of the launcher this build made.
std::filesystem::path built_launcher();
// The path of the stand-in game this build made.
std::filesystem::path built_standin();
std::filesystem::path built_publisher();

}  // namespace quarrydon::testing
