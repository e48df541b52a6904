// Child processes on Linux: fork, set up the child, execve. posix_spawn cannot set the
// parent-death signal, so the launcher forks itself. Everything the child needs (argument and
// environment arrays, descriptors) is prepared before the fork; between fork and exec the child
// makes only async-signal-safe calls and allocates nothing. A failure in the child (chdir, exec,
// ...) travels back to the parent as two ints on a close-on-exec pipe: a successful exec closes
// the pipe, so end-of-file on it means the program is running.
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "platform/files.hpp"

namespace quarrydon {
namespace {

// What the child was doing when it failed; the parent words the message.
enum class ChildStep : int {
    parent_death_signal,
    process_group,
    standard_streams,
    working_dir,
    exec
};

struct ChildFailure {
    int step;
    int error;
};

// Everything the child reads between fork and exec, ready before the fork.
struct ChildPlan {
    const char* exec_path;
    char* const* argv;
    char* const* envp;
    const char* working_dir;     // nullptr: stay where we are
    std::array<int, 3> streams;  // descriptor to place on 0, 1, 2; -1 to inherit
    int failure_fd;              // write end of the failure pipe
    bool kill_with_parent;
    bool own_process_group;
    pid_t parent;
    bool restore_core_limit;
    rlimit core_limit;  // what the process started with
};

// The core file size limit before disable_core_dumps.
std::atomic<rlim_t> g_start_core_limit{0};
std::atomic<bool> g_core_dumps_disabled{false};

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

[[noreturn]] void child_fails(const ChildPlan& plan, ChildStep step, int error) {
    const ChildFailure failure{static_cast<int>(step), error};
    // Eight bytes to a pipe go in one piece; all signals are blocked, but retry anyway.
    while (::write(plan.failure_fd, &failure, sizeof failure) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec, so the program gets nothing but its standard
// streams: not the launcher's, whoever opened them, and not those the launcher itself inherited
// without the flag. Marked rather than closed, so the failure pipe works until exec. Kernels
// before 5.11 lack close_range's flag; then each number up to the descriptor limit is set.
void close_on_exec_above_standard() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t end = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // Signals are still blocked (the parent blocked them all around the fork). Handlers are the
    // launcher's and must not run here once the mask is cleared, and the game must not inherit
    // the launcher's "SIGPIPE ignored", nor an ignored SIGCHLD, which would make every wait for
    // its own children fail. Other ignored signals came to us from whoever started the launcher
    // (nohup's SIGHUP) and pass on unchanged.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0)
            continue;  // the C library's own signals refuse; nothing to reset there
        const bool ours_to_reset = sig == SIGPIPE || sig == SIGCHLD;
        if (current.sa_handler != SIG_DFL && (current.sa_handler != SIG_IGN || ours_to_reset))
            ::sigaction(sig, &dfl, nullptr);
    }

    if (plan.restore_core_limit) ::setrlimit(RLIMIT_CORE, &plan.core_limit);

    close_on_exec_above_standard();

    if (plan.kill_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
            child_fails(plan, ChildStep::parent_death_signal, errno);
        // The parent may have died before the signal was armed; then nobody would ever send it.
        if (::getppid() != plan.parent) ::_exit(127);
    }

    if (plan.own_process_group && ::setpgid(0, 0) != 0)
        child_fails(plan, ChildStep::process_group, errno);

    // The sources are all above 2 (see lift_above_standard), so no dup2 here overwrites a later
    // source, and dup2 onto a different number clears close-on-exec on the copy.
    for (int target = 0; target < 3; ++target) {
        const int source = plan.streams[static_cast<std::size_t>(target)];
        if (source < 0) continue;
        while (::dup2(source, target) < 0) {
            if (errno != EINTR) child_fails(plan, ChildStep::standard_streams, errno);
        }
    }

    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0)
        child_fails(plan, ChildStep::working_dir, errno);

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(plan.exec_path, plan.argv, plan.envp);
    child_fails(plan, ChildStep::exec, errno);
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return fail("Cannot create a pipe: " + system_error_text(errno));
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// A descriptor the child places on 0, 1 or 2 must not itself be 0, 1 or 2: dup2 onto itself
// leaves close-on-exec set, and placing one stream could overwrite the source of the next. This
// happens when the launcher runs with a standard stream closed, so the kernel hands out 0..2.
Result<void> lift_above_standard(UniqueFd& fd) {
    if (fd.get() > 2) return {};
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return fail("Cannot duplicate a descriptor: " + system_error_text(errno));
    fd.reset(lifted);
    return {};
}

ExitStatus decode_status(int status) {
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

// Reads the child's failure record; nullopt once the pipe reports end-of-file without one.
std::optional<ChildFailure> read_child_failure(int fd) {
    ChildFailure failure{};
    auto* bytes = reinterpret_cast<unsigned char*>(&failure);
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = ::read(fd, bytes + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof failure) return std::nullopt;
    return failure;
}

std::string describe_failure(const ChildFailure& failure) {
    switch (static_cast<ChildStep>(failure.step)) {
    case ChildStep::parent_death_signal:
        return "Cannot set the parent-death signal: " + system_error_text(failure.error);
    case ChildStep::process_group:
        return "Cannot start a process group: " + system_error_text(failure.error);
    case ChildStep::standard_streams:
        return "Cannot set up the standard streams: " + system_error_text(failure.error);
    case ChildStep::working_dir:
    case ChildStep::exec:
        break;
    }
    // The system's own words; callers add what they were starting ("Start game: ...").
    return system_error_text(failure.error);
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// The program, its arguments and its environment as the child will see them.
struct ProgramText {
    std::string exec_path;
    std::vector<std::string> args;  // argv[0] first
    std::vector<std::string> env;   // "NAME=value"
};

// Our environment with the overrides on top.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view name) {
        for (const auto& entry : overrides) {
            if (entry.first == name) return true;
        }
        return false;
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!overridden(env_name(*entry))) env.emplace_back(*entry);
    }
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        const auto& [name, value] = overrides[i];
        // A name given twice: the later one wins, as it would with repeated setenv calls.
        bool repeated_later = false;
        for (std::size_t j = i + 1; j < overrides.size(); ++j)
            repeated_later = repeated_later || overrides[j].first == name;
        if (!repeated_later) env.push_back(name + "=" + value);
    }
    return env;
}

// argv[0] is the program as given; a relative program is resolved against our own folder, not the
// child's working folder.
Result<ProgramText> prepare_program(const SpawnOptions& options) {
    ProgramText text;
    text.args.push_back(options.program.string());
    text.args.insert(text.args.end(), options.args.begin(), options.args.end());
    for (const auto& arg : text.args) {
        if (contains_nul(arg)) return fail("A program argument contains a NUL byte");
    }
    text.exec_path = options.program.string();
    if (options.program.is_relative() && !options.program.empty()) {
        std::error_code error;
        if (auto absolute = std::filesystem::absolute(options.program, error); !error)
            text.exec_path = absolute.string();
    }
    for (const auto& [name, value] : options.env_overrides) {
        if (name.empty() || name.find('=') != std::string::npos || contains_nul(name) ||
            contains_nul(value))
            return fail("Invalid environment variable name or value: " + name);
    }
    text.env = child_environment(options.env_overrides);
    return text;
}

// The null-terminated array of pointers that execve takes; it points into strings, which must
// outlive it unchanged.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
    std::vector<char*> array;
    array.reserve(strings.size() + 1);
    for (auto& text : strings) array.push_back(text.data());
    array.push_back(nullptr);
    return array;
}

// The child's standard streams. The child's ends live here and close once the child has its
// copies; our ends of pipes go to the ChildProcess.
struct ChildStreams {
    UniqueFd null_device;
    std::array<UniqueFd, 3> pipe_child_ends;
    std::array<int, 3> fds{-1, -1, -1};  // descriptor to place on 0, 1, 2; -1 to inherit
};

// our_ends: where our ends of the pipes go (stdin, stdout, stderr).
Result<ChildStreams> open_streams(const SpawnOptions& options, std::array<UniqueFd*, 3> our_ends) {
    ChildStreams streams;
    const std::array<ChildStream, 3> modes{options.stdin_mode, options.stdout_mode,
                                           options.stderr_mode};
    for (std::size_t i = 0; i < 3; ++i) {
        if (modes[i] == ChildStream::null) {
            if (!streams.null_device) {
                streams.null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!streams.null_device) return fail("/dev/null: " + system_error_text(errno));
                if (auto lifted = lift_above_standard(streams.null_device); !lifted)
                    return std::unexpected(lifted.error());
            }
            streams.fds[i] = streams.null_device.get();
        } else if (modes[i] == ChildStream::pipe) {
            auto ends = make_pipe();
            if (!ends) return std::unexpected(ends.error());
            // stdin: the child reads, we write; stdout and stderr the other way round.
            auto& [read_end, write_end] = *ends;
            UniqueFd& child_end = streams.pipe_child_ends[i];
            child_end = std::move(i == 0 ? read_end : write_end);
            *our_ends[i] = std::move(i == 0 ? write_end : read_end);
            if (auto lifted = lift_above_standard(child_end); !lifted)
                return std::unexpected(lifted.error());
            streams.fds[i] = child_end.get();
        }
    }
    return streams;
}

// Forks a child that runs plan, and waits until it has either started the program or reported why
// it could not. plan.failure_fd is filled in here. The child's ends of its streams are closed once
// it has its copies.
Result<pid_t> fork_and_report(ChildPlan plan, ChildStreams& streams) {
    auto failure_pipe = make_pipe();
    if (!failure_pipe) return std::unexpected(failure_pipe.error());
    auto& [failure_read, failure_write] = *failure_pipe;
    if (auto lifted = lift_above_standard(failure_write); !lifted)
        return std::unexpected(lifted.error());
    plan.failure_fd = failure_write.get();

    // Block every signal across the fork so that none of our handlers runs in the child before
    // it has reset them; the child clears the mask just before exec.
    sigset_t all;
    sigset_t saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return fail(system_error_text(fork_error));

    // Our copy of the write end must go before reading, or end-of-file never comes.
    failure_write.reset();
    for (auto& end : streams.pipe_child_ends) end.reset();
    streams.null_device.reset();
    if (const auto failure = read_child_failure(failure_read.get())) {
        reap(pid);
        return fail(describe_failure(*failure));
    }
    return pid;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
    auto program = prepare_program(options);
    if (!program) return std::unexpected(program.error());
    std::vector<char*> argv = c_string_array(program->args);
    std::vector<char*> envp = c_string_array(program->env);
    const std::string working_dir = options.working_dir ? options.working_dir->string() : "";

    ChildProcess child;
    auto streams = open_streams(options, {&child.stdin_, &child.stdout_, &child.stderr_});
    if (!streams) return std::unexpected(streams.error());

    // The program gets the core file size limit the launcher was given.
    rlimit core_limit{};
    const bool restore_core_limit =
        g_core_dumps_disabled && ::getrlimit(RLIMIT_CORE, &core_limit) == 0;
    core_limit.rlim_cur = g_start_core_limit;
    const ChildPlan plan{
        .exec_path = program->exec_path.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .working_dir = options.working_dir ? working_dir.c_str() : nullptr,
        .streams = streams->fds,
        .failure_fd = -1,
        .kill_with_parent = options.kill_with_parent,
        .own_process_group = options.own_process_group,
        .parent = ::getpid(),
        .restore_core_limit = restore_core_limit,
        .core_limit = core_limit,
    };
    auto pid = fork_and_report(plan, *streams);
    if (!pid) return std::unexpected(pid.error());
    child.pid_ = *pid;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(std::exchange(other.exited_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        exited_ = std::exchange(other.exited_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() = default;

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (exited_) return exited_;
    if (pid_ <= 0) return fail(system_error_text(ECHILD));
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {}
    if (got < 0) return fail(system_error_text(errno));
    if (got == 0) return std::optional<ExitStatus>{};
    exited_ = decode_status(status);
    return exited_;
}

bool child_has_ended(pid_t pid) {
    if (pid <= 0) return true;
    siginfo_t info{};
    int result;
    while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) <
               0 &&
           errno == EINTR) {}
    // With WNOHANG, a child still running leaves si_pid at 0.
    return result < 0 || info.si_pid == pid;
}

Result<void> ChildProcess::kill() {
    // Once reaped, the number may already belong to another process: never signal it.
    if (exited_ || pid_ <= 0) return fail(system_error_text(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return fail(system_error_text(errno));
    return {};
}

Result<ExitStatus> ChildProcess::wait() {
    if (exited_) return *exited_;
    if (pid_ <= 0) return fail(system_error_text(ECHILD));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fail(system_error_text(errno));
    }
    exited_ = decode_status(status);
    return *exited_;
}

void disable_core_dumps() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
    if (!g_core_dumps_disabled) {  // called once, before any child is started
        g_start_core_limit = limit.rlim_cur;
        g_core_dumps_disabled = true;
    }
    limit.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &limit);
}

void ignore_broken_pipe_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quarrydon
