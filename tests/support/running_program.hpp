// A built program started as a child of the test, with an exact environment and working folder:
// standard input fed and closed (or the null device), the first line of standard output read as it
// comes, and everything else it writes collected with its exit status. Uses nothing but the
// standard library, POSIX and GoogleTest, so the stand-in game's tests share it with the
// launcher's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarrydon::testing {

struct ProgramRun {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    bool timed_out = false;  // killed after the time limit
    std::string out;         // everything after what first_line() took
    std::string err;
};

class RunningProgram {
public:
    // env: the whole environment, "NAME=value" each. input: written to standard input, which is
    // then closed; absent: the null device. Fails the current test when the program cannot be
    // started (pid() is then -1 and finish() reports exit code -1).
    RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& working_dir,
                   const std::optional<std::string>& input = std::nullopt);
    ~RunningProgram();  // kills and reaps a program still running
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Standard output up to the first newline (without it), or nothing if none comes in time.
    std::optional<std::string> first_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the end, collecting the rest of both streams; kills after the limit.
    ProgramRun finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True once SIGTERM no longer ends the program by its default action: it is blocked, or the
    // program waits for it in sigtimedwait (which unblocks it while waiting, so the blocked mask
    // alone does not tell).
    bool holds_sigterm() const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
};

// env with the sanitizers' option variables of this process added, for a child that should run
// under the same options.
std::vector<std::string> with_sanitizer_options(std::vector<std::string> env);

}  // namespace quarrydon::testing
