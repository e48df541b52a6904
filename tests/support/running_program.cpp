/*
 * Forks and executes a program with its streams on pipes, then collects what it writes. The
 * constructor leaves pid_, out_ and err_ as the open state; first_line takes lines off
 * out_buffer_, and finish reads into the same buffer, so its result lacks the lines already taken.
 * finish reaps the child and sets pid_ to -1, which tells the destructor that there is no process
 * left to kill. The two read ends stay open until the destructor.
 */
#include "support/running_program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

namespace quarrydon::testing {
namespace {

// One descriptor, closed when it goes out of scope (this library links nothing of the launcher).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = other.release();
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool open_pipe(Pipe& pipe) {
    int ends[2];
    // Close-on-exec from the start: a program forked by another thread at this moment would
    // otherwise inherit a write end and keep the stream from ending.
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    pipe.read = Fd(ends[0]);
    pipe.write = Fd(ends[1]);
    return true;
}

// Reads what is available from fd into sink; false at the end of the stream (or on an error).
bool drain(int fd, std::string& sink) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && errno == EINTR;
}

void write_all(int fd, const std::string& bytes) {
    // A program that has closed its input before we wrote it must not end the test run.
    static const bool broken_pipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)broken_pipe_ignored;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t wrote = ::write(fd, data, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env,
                               const std::filesystem::path& working_dir,
                               const std::optional<std::string>& input) {
    Pipe in, out, err;
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!open_pipe(in) || !open_pipe(out) || !open_pipe(err) || null.get() < 0) {
        ADD_FAILURE() << "starting " << program << ": " << std::system_category().message(errno);
        return;
    }

    // Built before the fork, because allocating in the child could wait forever on a heap lock
    // that another thread held. execve takes char* but leaves the strings unchanged.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::system_category().message(errno);
        return;
    }
    // Exit code 126 means that the streams or the working folder could not be set, 127 that execve
    // failed, which is how a missing program shows in finish.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the test process has threads. dup2
        // clears close-on-exec on the copies, so the child keeps exactly its three streams.
        if (::dup2(input ? in.read.get() : null.get(), 0) < 0 || ::dup2(out.write.get(), 1) < 0 ||
            ::dup2(err.write.get(), 2) < 0 || ::chdir(working_dir.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    out_ = out.read.release();
    err_ = err.read.release();
    // The parent's copies must go: with a write end still open here, out_ and err_ would not reach
    // their end when the program exits.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // in.write closes as the constructor returns, which gives the program its end of input.
    if (input) write_all(in.write.get(), *input);
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

std::optional<std::string> RunningProgram::first_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (const auto newline = out_buffer_.find('\n'); newline != std::string::npos) {
            std::string line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd out{out_, POLLIN, 0};
        // The time left is tested before poll, since a negative timeout would make it wait without
        // limit.
        if (out_ < 0 || left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        // A last line without newline gives nullopt, but its bytes stay in out_buffer_ for finish.
        if (!drain(out_, out_buffer_)) return std::nullopt;
    }
}

ProgramRun RunningProgram::finish(std::chrono::milliseconds limit) {
    ProgramRun run;
    if (pid_ < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together: a program blocked on a full standard error would otherwise
    // not get to end its standard output.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&out_buffer_, &err_buffer_};
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            run.timed_out = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!drain(fds[i].fd, *sinks[i])) {
                // poll skips negative descriptors, so a stream that ended is not reported again;
                // out_ or err_ keeps the number for the destructor to close.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = std::move(out_buffer_);
    run.err = std::move(err_buffer_);
    return run;
}

bool RunningProgram::holds_sigterm() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::string wchan;
    std::getline(std::ifstream(proc + "/wchan"), wchan);
    // A thread sleeping in sigtimedwait has the awaited signals lifted from its blocked mask for
    // that time, so SigBlk below would not show SIGTERM; the wait itself is taken as the answer.
    if (wchan.starts_with("do_sigtimedwait")) return true;
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigBlk:")) continue;
        // Signal n is bit n - 1: SIGTERM is 15, so 0000000000004000 shifted right by 14 leaves 1.
        // stoull skips the tab after the colon.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
}

std::vector<std::string> with_sanitizer_options(std::vector<std::string> env) {
    // Programs get an exact environment, so these settings of the test run reach them only if
    // copied; an unset variable adds nothing.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

}  // namespace quarrydon::testing
