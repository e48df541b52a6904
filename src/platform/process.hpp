// Child processes: start a program with chosen standard streams, working folder and extra
// environment; query its status without waiting; kill; wait. Every descriptor the launcher opens
// is close-on-exec, so a child inherits only its three standard streams. A ChildProcess that goes
// out of scope does not kill its process: killing and reaping are explicit calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

enum class ChildStream { inherit, null, pipe };

struct SpawnOptions {
    std::filesystem::path program;  // run as given: a path, never looked up on PATH
    std::vector<std::string> args;  // the arguments after the program name
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env_overrides;  // on top of our environment
    ChildStream stdin_mode = ChildStream::inherit;
    ChildStream stdout_mode = ChildStream::inherit;
    ChildStream stderr_mode = ChildStream::inherit;
    // The kernel sends SIGKILL to the child when the thread that started it ends (Linux ties the
    // parent-death signal to that thread), so start such children from the main thread.
    bool kill_with_parent = false;
    // The child leads a process group of its own, so what the terminal sends to the launcher's
    // group (Ctrl+C, a hang-up) does not reach it.
    bool own_process_group = false;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
};

class ChildProcess {
public:
    // Starts the child. Failure carries the operating system's text for what went wrong,
    // including a failed exec in the child (e.g. "No such file or directory").
    static Result<ChildProcess> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();  // closes our pipe ends; leaves the process alone

    pid_t pid() const { return pid_; }

    // Our ends of the pipes asked for with ChildStream::pipe (empty otherwise).
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Status without blocking: nullopt while running. After it has reported an exit, the child is
    // reaped and further calls report the same status.
    Result<std::optional<ExitStatus>> try_wait();
    // SIGKILL; fails with the system's text (e.g. once the child has been reaped).
    Result<void> kill();
    // Blocks until the child has ended and reaps it.
    Result<ExitStatus> wait();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    std::optional<ExitStatus> exited_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Sets this process's soft limit on core file size to 0: a core dump of the launcher would hold
// the player's password and session on disk. Children started later get the limit the launcher
// was given. (The process stays dumpable in the ptrace sense, so the player's own debugger and
// /proc still see it.)
void disable_core_dumps();

// Whether the child with this number has ended, looked at without waiting and without reaping it
// (so its number stays its own). Also true when pid is no child of this process (any more).
bool child_has_ended(pid_t pid);

// Makes writing to a closed pipe or socket an EPIPE error instead of the end of the process.
void ignore_broken_pipe_signal();

}  // namespace quarrydon
