// Running the built tarnovexilium the way the launcher does: an exact environment and working
// folder, standard input fed and closed, the first line of standard output read as it comes, and
// the exit status collected. Also a temporary folder that removes itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnovexilium::testing {

std::filesystem::path built_program();

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Finished {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    bool timed_out = false;  // killed after the time limit
    std::string out;         // everything after what first_line() took
    std::string err;
};

class Program {
public:
    // env: "NAME=value" entries; the sanitizers' option variables are passed on as well.
    // input: written to standard input, which is then closed; absent: the null device.
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& working_dir,
            const std::optional<std::string>& input = std::nullopt);
    ~Program();  // kills and reaps a program still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Standard output up to the first newline (without it), or nothing if none comes in time.
    std::optional<std::string> first_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the end, collecting the rest of both streams; kills after the limit.
    Finished finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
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

}  // namespace tarnovexilium::testing
