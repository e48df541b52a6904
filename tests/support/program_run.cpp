#include "support/program_run.hpp"

#include <fstream>
#include <iterator>

namespace quarrydon::testing {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path built_launcher() { return QUARRYDON_LAUNCHER_PATH; }

std::filesystem::path built_standin() { return QUARRYDON_STANDIN_PATH; }
std::filesystem::path built_publisher() { return QUARRYDON_PUBLISH_PATH; }

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env,
                       const std::filesystem::path& working_dir, std::chrono::milliseconds limit) {
    RunningProgram running(program, args, env, working_dir);
    return running.finish(limit);
}

}  // namespace quarrydon::testing
