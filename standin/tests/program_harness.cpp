/*
 * Names the built program, a path fixed at compile time, and starts it through the shared runner
 * with the sanitizers' options added to its environment.
 */
#include "program_harness.hpp"

namespace tarnovexilium::testing {

std::filesystem::path built_program() { return TARNOVEXILIUM_PATH; }

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& working_dir, const std::optional<std::string>& input)
    : RunningProgram(built_program(), args, quarrydon::testing::with_sanitizer_options(env),
                     working_dir, input) {}

}  // namespace tarnovexilium::testing
