// Running the built tarnovexilium the way the launcher does, through the tests' shared runner of
// child programs: an exact environment (plus the sanitizers' options) and working folder, standard
// input fed and closed, the first line of standard output read as it comes, and the exit status
// collected. Also a temporary folder that removes itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/running_program.hpp"
#include "support/temp_dir.hpp"

namespace tarnovexilium::testing {

using quarrydon::testing::ProgramRun;
using quarrydon::testing::TempDir;

std::filesystem::path built_program();

// The built program, started at once; killed and reaped when it goes away while still running.
class Program : public quarrydon::testing::RunningProgram {
public:
    // env: "NAME=value" entries; the sanitizers' option variables are passed on as well.
    // input: written to standard input, which is then closed; absent: the null device.
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& working_dir,
            const std::optional<std::string>& input = std::nullopt);
};

}  // namespace tarnovexilium::testing
