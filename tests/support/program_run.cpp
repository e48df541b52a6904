#include "support/program_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarrydon::testing {

std::string read_text(const std::filesystem::path& path) {
    // Read with plain calls: a stream throws when a read fails part-way, which a file under /proc
    // does when its process ends between the open and the read (any process of the machine, for a
    // test that walks /proc while others run).
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return text;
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
