// Child processes, checked from the child's side: the children are /bin/sh scripts that report
// what they received (their command line and environment from /proc, their descriptors, their
// signal state), so the oracle is the kernel's view rather than our own bookkeeping. The fixture
// checks that every test reaps what it started.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using quarrydon::testing::TempDir;

// Only a safety net against hanging the run when something is broken; no test measures time.
constexpr auto k_deadline = 20s;

SpawnOptions shell(std::string script, std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script), "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

// Reads one of the child's pipes until end-of-file. A missing end-of-file fails the test and
// kills the child, so that the test goes on to its end instead of hanging.
std::string read_to_end(ChildProcess& child, const UniqueFd& pipe) {
    const int fd = pipe.get();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ADD_FAILURE() << "no end-of-file from the child";
            (void)child.kill();
            return out;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for a child that should end by itself; one that does not fails the test and is killed.
Result<ExitStatus> finish(ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child.try_wait();
        if (!status) return std::unexpected(status.error());
        if (*status) return **status;
        std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the child did not end";
    (void)child.kill();
    return child.wait();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto end = text.find('\0');
        parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

// Our children as the kernel lists them, zombies included.
std::set<pid_t> our_children() {
    std::set<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.insert(pid);
    }
    return pids;
}

class ProcessTest : public ::testing::Test {
protected:
    // A child that dies early must fail a test that writes to it, not end the test program.
    void SetUp() override {
        children_at_start_ = our_children();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &sigpipe_at_start_);
    }

    void TearDown() override {
        ::sigaction(SIGPIPE, &sigpipe_at_start_, nullptr);
        for (auto& child : started_) {
            auto status = child.try_wait();
            if (status && !*status) {
                (void)child.kill();
                (void)child.wait();
            }
        }
        started_.clear();
        EXPECT_EQ(our_children(), children_at_start_) << "a test left a child behind";
    }

    // Starts a child that the fixture kills and reaps if the test did not.
    ChildProcess& start(const SpawnOptions& options) {
        auto child = ChildProcess::spawn(options);
        if (!child) throw std::runtime_error("spawn failed: " + child.error().message);
        return adopt(std::move(*child));
    }
    ChildProcess& adopt(ChildProcess child) { return started_.emplace_back(std::move(child)); }

    // Runs a script with stdout on a pipe and returns what it printed once it has exited 0.
    std::string output_of(SpawnOptions options) {
        options.stdout_mode = ChildStream::pipe;
        auto& child = start(options);
        std::string out = read_to_end(child, child.stdout_pipe());
        auto status = finish(child);
        EXPECT_TRUE(status && status->success()) << out;
        return out;
    }

    TempDir temp_;

private:
    std::set<pid_t> children_at_start_;
    struct sigaction sigpipe_at_start_ {};
    std::deque<ChildProcess> started_;
};

using WriteAllTest = ProcessTest;

TEST_F(ProcessTest, ArgumentsArriveExactly) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"", "x", ""},
        {"two words", " lead", "trail ", "'single'", "\"double\"", "back\\slash"},
        {"$HOME", "*", "a;b|c&d", "$(false)", "`false`"},
        {"line\nbreak", "tab\there"},
        {"\xff\xfe", "\xc3\x28", "caf\xc3\xa9"},
        {"--", "-c", "-"},
    };
    // The shell's own command line as the kernel keeps it: every argument NUL-terminated.
    const std::string script = "cat /proc/$$/cmdline; exit";
    for (const auto& args : cases) {
        std::string expected = std::string("/bin/sh") + '\0' + "-c" + '\0' + script + '\0';
        expected += std::string("sh") + '\0';
        for (const auto& arg : args) expected += arg + '\0';
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(output_of(shell(script, args)), expected);
    }
}

TEST_F(ProcessTest, EnvironmentIsOursWithOverridesAddedOrReplaced) {
    struct SetForTest {
        const char* name;
        SetForTest(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
        ~SetForTest() { ::unsetenv(name); }
    };
    const SetForTest kept("QUARRYDON_PROCESS_TEST_KEPT", "kept value");
    const SetForTest replaced("QUARRYDON_PROCESS_TEST_REPLACED", "old");

    auto options = shell("cat /proc/$$/environ; exit");
    options.env_overrides = {
        {"QUARRYDON_PROCESS_TEST_REPLACED", "new"}, {"QUARRYDON_PROCESS_TEST_ADDED", "a b=c"},
        {"QUARRYDON_PROCESS_TEST_EMPTY", ""},       {"QUARRYDON_PROCESS_TEST_TWICE", "first"},
        {"QUARRYDON_PROCESS_TEST_TWICE", "second"},
    };
    std::multiset<std::string> expected;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("QUARRYDON_PROCESS_TEST_REPLACED=")) continue;
        expected.insert(*entry);
    }
    expected.insert("QUARRYDON_PROCESS_TEST_REPLACED=new");
    expected.insert("QUARRYDON_PROCESS_TEST_ADDED=a b=c");
    expected.insert("QUARRYDON_PROCESS_TEST_EMPTY=");
    expected.insert("QUARRYDON_PROCESS_TEST_TWICE=second");

    const auto received = split_nul(output_of(options));
    EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()), expected);
}

TEST_F(ProcessTest, RunsInTheWorkingFolder) {
    auto options = shell("pwd -P");
    options.working_dir = temp_.path();
    EXPECT_EQ(output_of(options), std::filesystem::canonical(temp_.path()).string() + "\n");
}

// The launcher raises its own descriptor limit for the page server; a child gets the one the
// launcher was started with.
// A relative program means the same file it names for us; the child's working folder must not
// change which program runs.
TEST_F(ProcessTest, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
    const auto ours = temp_.path() / "ours";
    const auto theirs = temp_.path() / "theirs";
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(theirs);
    write_file(ours / "tool", "#!/bin/sh\necho ours\n", 0755);
    write_file(theirs / "tool", "#!/bin/sh\necho theirs\n", 0755);

    struct InFolder {
        std::filesystem::path previous = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& folder) {
            std::filesystem::current_path(folder);
        }
        ~InFolder() { std::filesystem::current_path(previous); }
    };
    const InFolder in_ours(ours);
    SpawnOptions options;
    options.program = "./tool";
    options.working_dir = theirs;
    EXPECT_EQ(output_of(options), "ours\n");
}

TEST_F(ProcessTest, StdinPipeDeliversTheLineAndEndOfFileOnClose) {
    auto options = shell("exec cat");
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::pipe;
    auto& child = start(options);
    ASSERT_TRUE(write_all(child.stdin_pipe().get(), "session-token-0123\n"));
    child.stdin_pipe().reset();
    // cat only finishes, and only then closes its stdout, once it has seen end-of-file.
    EXPECT_EQ(read_to_end(child, child.stdout_pipe()), "session-token-0123\n");
    auto status = finish(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST_F(ProcessTest, StandardStreamsAreWhatWasAskedFor) {
    using enum ChildStream;
    struct Case {
        ChildStream in, out, err;
    };
    const Case cases[] = {
        {null, null, null}, {pipe, pipe, pipe},    {inherit, inherit, inherit},
        {pipe, null, null}, {null, pipe, inherit}, {inherit, null, pipe},
    };
    const auto report = temp_.path() / "streams";
    // The shell reports its own descriptors from a pipeline, which leaves them untouched (a plain
    // redirection would be applied in the shell itself), then writes to the streams that are not
    // ours, so a null device that cannot be written fails the script.
    const std::string script =
        "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > \"$1\" &&"
        " { [ \"$2\" = inherit ] || echo out; } && { [ \"$3\" = inherit ] || echo err >&2; }";
    auto name = [](ChildStream mode) {
        return mode == inherit ? "inherit" : mode == null ? "null" : "pipe";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stdin " << name(c.in) << ", stdout " << name(c.out)
                                          << ", stderr " << name(c.err));
        auto options = shell(script, {report.string(), name(c.out), name(c.err)});
        options.stdin_mode = c.in;
        options.stdout_mode = c.out;
        options.stderr_mode = c.err;
        auto& child = start(options);
        auto status = finish(child);
        ASSERT_TRUE(status);
        ASSERT_EQ(status->code, 0);

        UniqueFd* ours[] = {&child.stdin_pipe(), &child.stdout_pipe(), &child.stderr_pipe()};
        const ChildStream modes[] = {c.in, c.out, c.err};
        std::string expected;
        for (int fd = 0; fd < 3; ++fd) {
            const auto i = static_cast<std::size_t>(fd);
            EXPECT_EQ(static_cast<bool>(*ours[i]), modes[i] == pipe) << "fd " << fd;
            if (modes[i] == null) {
                expected += "/dev/null\n";
            } else if (modes[i] == pipe) {
                struct stat st {};
                ASSERT_EQ(::fstat(ours[i]->get(), &st), 0);
                expected += "pipe:[" + std::to_string(st.st_ino) + "]\n";
            } else {
                expected +=
                    std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() +
                    "\n";
            }
        }
        EXPECT_EQ(read_file(report), expected);
        if (c.out == pipe) {
            EXPECT_EQ(read_to_end(child, child.stdout_pipe()), "out\n");
        }
        if (c.err == pipe) {
            EXPECT_EQ(read_to_end(child, child.stderr_pipe()), "err\n");
        }
    }
}

// When the launcher itself runs with a standard stream closed, the kernel hands out 0, 1 or 2
// for the descriptors made for the child, which then collide with where they must go.
TEST_F(ProcessTest, WorksWhenOurOwnStandardStreamsAreClosed) {
    struct Case {
        std::vector<int> closed;
        ChildStream in;
    };
    const Case cases[] = {
        {{0}, ChildStream::pipe},       {{1}, ChildStream::pipe},       {{2}, ChildStream::pipe},
        {{0, 1}, ChildStream::pipe},    {{0, 1, 2}, ChildStream::pipe}, {{0}, ChildStream::null},
        {{0, 1, 2}, ChildStream::null},
    };
    for (const auto& c : cases) {
        std::string closed;
        for (int fd : c.closed) closed += std::to_string(fd) + ' ';
        SCOPED_TRACE("closed " + closed +
                     (c.in == ChildStream::pipe ? "stdin pipe" : "stdin null"));

        auto options = shell("echo done >&2; exec cat");
        options.stdin_mode = c.in;
        options.stdout_mode = ChildStream::pipe;
        options.stderr_mode = ChildStream::pipe;

        int saved[3] = {-1, -1, -1};
        for (int fd : c.closed) {
            saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            ::close(fd);
        }
        auto spawned = ChildProcess::spawn(options);
        // Our pipe ends may sit on 0..2 now: move them away before putting our streams back.
        if (spawned) {
            for (UniqueFd* end :
                 {&spawned->stdin_pipe(), &spawned->stdout_pipe(), &spawned->stderr_pipe()}) {
                if (*end && end->get() <= 2) end->reset(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
            }
        }
        for (int fd : c.closed) {
            ::dup2(saved[fd], fd);
            ::close(saved[fd]);
        }
        ASSERT_TRUE(spawned) << spawned.error().message;
        auto& child = adopt(std::move(*spawned));

        if (c.in == ChildStream::pipe) {
            ASSERT_TRUE(write_all(child.stdin_pipe().get(), "through\n"));
            child.stdin_pipe().reset();
        }
        EXPECT_EQ(read_to_end(child, child.stdout_pipe()),
                  c.in == ChildStream::pipe ? "through\n" : "");
        EXPECT_EQ(read_to_end(child, child.stderr_pipe()), "done\n");
        auto status = finish(child);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
}

TEST_F(ProcessTest, ExitIsReportedByTryWaitAndWait) {
    struct Case {
        std::string_view script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {.script = "exit 0", .code = 0, .signal = std::nullopt},
        {.script = "exit 3", .code = 3, .signal = std::nullopt},
        {.script = "exit 255", .code = 255, .signal = std::nullopt},
        {.script = "kill -TERM $$", .code = std::nullopt, .signal = SIGTERM},
        {.script = "kill -KILL $$", .code = std::nullopt, .signal = SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto expect_status = [&](const ExitStatus& status) {
            EXPECT_EQ(status.code, c.code);
            EXPECT_EQ(status.signal, c.signal);
            EXPECT_EQ(status.success(), c.code == 0);
        };

        auto& waited = start(shell(std::string(c.script)));
        auto status = waited.wait();
        ASSERT_TRUE(status) << status.error().message;
        expect_status(*status);
        // Reaped: both calls keep reporting the same status.
        auto again = waited.try_wait();
        ASSERT_TRUE(again && *again);
        expect_status(**again);
        status = waited.wait();
        ASSERT_TRUE(status);
        expect_status(*status);

        auto& polled = start(shell(std::string(c.script)));
        std::optional<ExitStatus> seen;
        const auto deadline = std::chrono::steady_clock::now() + k_deadline;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            auto polled_status = polled.try_wait();
            ASSERT_TRUE(polled_status) << polled_status.error().message;
            seen = *polled_status;
            if (!seen) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(seen);
        expect_status(*seen);
        auto after = polled.try_wait();
        ASSERT_TRUE(after && *after);
        expect_status(**after);
    }
}

TEST_F(ProcessTest, TryWaitReportsNothingWhileTheChildRuns) {
    // The child cannot end before we close its stdin, so the running state is certain.
    auto options = shell("exec cat");
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::null;
    auto& child = start(options);
    for (int i = 0; i < 2; ++i) {
        auto status = child.try_wait();
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_FALSE(*status);
    }
    child.stdin_pipe().reset();
    auto status = finish(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST_F(ProcessTest, HasEndedLooksWithoutReaping) {
    auto options = shell("exec cat");
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::null;
    auto& child = start(options);
    EXPECT_FALSE(child_has_ended(child.pid()));
    child.stdin_pipe().reset();
    for (int i = 0; i < 500 && !child_has_ended(child.pid()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(child_has_ended(child.pid()));
    // Not reaped: the exit status is still there for the owner.
    auto status = child.try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    // Reaped now, and no number of a child of ours at all.
    EXPECT_TRUE(child_has_ended(child.pid()));
    EXPECT_TRUE(child_has_ended(1));
    EXPECT_TRUE(child_has_ended(0));
}

TEST_F(ProcessTest, KillThenWaitThenKillAgain) {
    auto options = shell("exec cat");
    options.stdin_mode = ChildStream::pipe;
    auto& child = start(options);
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(status->code);
    // Reaped: the number is free for another process and must not be signalled again.
    auto again = child.kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No such process");
}

TEST_F(ProcessTest, DroppingTheObjectClosesOurPipeEndsAndLeavesTheProcessRunning) {
    auto options = shell("cat >/dev/null; exit 7");
    options.stdin_mode = ChildStream::pipe;
    pid_t pid = -1;
    {
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        pid = child->pid();
    }
    // Exit code 7 shows both: cat saw end-of-file, and nobody killed the shell.
    int status = 0;
    pid_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (got == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child never saw end-of-file on its stdin";
    }
    ASSERT_EQ(got, pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ProcessTest, SpawnFailuresCarryTheSystemText) {
    const auto dir = temp_.path();
    write_file(dir / "plain.txt", "not a program\n", 0644);
    write_file(dir / "garbage", std::string("\x01\x02\x03 not a known format\n"), 0755);
    struct Case {
        std::string_view name;
        std::filesystem::path program;
        std::optional<std::filesystem::path> working_dir;
        std::string_view system_text;
    };
    const Case cases[] = {
        {.name = "missing program",
         .program = dir / "missing",
         .working_dir = std::nullopt,
         .system_text = "No such file or directory"},
        // Run as given: a bare name is not looked up on PATH, though /bin/sh exists.
        {.name = "bare name",
         .program = "sh",
         .working_dir = dir,
         .system_text = "No such file or directory"},
        {.name = "not executable",
         .program = dir / "plain.txt",
         .working_dir = std::nullopt,
         .system_text = "Permission denied"},
        {.name = "a folder",
         .program = dir,
         .working_dir = std::nullopt,
         .system_text = "Permission denied"},
        {.name = "unknown format",
         .program = dir / "garbage",
         .working_dir = std::nullopt,
         .system_text = "Exec format error"},
        {.name = "missing working folder",
         .program = "/bin/sh",
         .working_dir = dir / "gone",
         .system_text = "No such file or directory"},
        {.name = "working folder is a file",
         .program = "/bin/sh",
         .working_dir = dir / "plain.txt",
         .system_text = "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = c.program;
        options.args = {"-c", "exit 0"};
        options.working_dir = c.working_dir;
        auto child = ChildProcess::spawn(options);
        ASSERT_FALSE(child) << "started " << c.program;
        EXPECT_EQ(child.error().message, c.system_text);
        // The failed child has been reaped inside spawn (checked again by the fixture).
    }
}

TEST_F(ProcessTest, ChildGetsDefaultSignalStateNotOurs) {
    ::signal(SIGPIPE, SIG_DFL);  // the fixture puts it back
    ignore_broken_pipe_signal();
    // SIGCHLD ignored, as a careless parent of ours may leave it: the child must not inherit it,
    // or every wait for its own children fails.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction child_signal_before {};
    ::sigaction(SIGCHLD, &ignore, &child_signal_before);
    sigset_t blocked;
    sigset_t previous_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

    // Signals ignored by whoever started us pass on; SIGPIPE, ignored by ourselves, and SIGCHLD
    // do not.
    auto sig_line = [](std::string_view status, std::string_view key) {
        const auto at = status.find(key);
        return at == std::string_view::npos
                   ? ~std::uint64_t{0}
                   : std::stoull(std::string(status.substr(at + key.size(), 16)), nullptr, 16);
    };
    const std::string ours = read_file("/proc/self/status");
    const std::uint64_t ours_to_reset =
        (std::uint64_t{1} << (SIGPIPE - 1)) | (std::uint64_t{1} << (SIGCHLD - 1));
    ASSERT_EQ(sig_line(ours, "SigIgn:\t") & ours_to_reset, ours_to_reset);

    // cat rather than a shell: dash blocks signals of its own while it forks. It waits for the
    // end of its input, so it cannot end (and be reaped by the kernel) while SIGCHLD is ignored.
    SpawnOptions options;
    options.program = "/bin/cat";
    options.args = {"/proc/self/status", "-"};
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::pipe;
    auto& child = start(options);
    ::sigaction(SIGCHLD, &child_signal_before, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    child.stdin_pipe().reset();
    const std::string theirs = read_to_end(child, child.stdout_pipe());
    auto status = finish(child);
    EXPECT_TRUE(status && status->success());

    EXPECT_EQ(sig_line(theirs, "SigBlk:\t"), 0U);
    EXPECT_EQ(sig_line(theirs, "SigIgn:\t"), sig_line(ours, "SigIgn:\t") & ~ours_to_reset);
}

// A child of its own group is out of reach of what a terminal sends to ours (Ctrl+C, a hang-up).
TEST_F(ProcessTest, OwnProcessGroupPutsTheChildInANewGroup) {
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own group" : "our group");
        auto options = shell("exec sleep 30");
        options.own_process_group = own;
        auto& child = start(options);
        EXPECT_EQ(::getpgid(child.pid()), own ? child.pid() : ::getpgrp());
        ASSERT_TRUE(child.kill());
        EXPECT_TRUE(child.wait());
    }
}

TEST_F(ProcessTest, ChildInheritsNoOtherDescriptorsOfOurs) {
    // Descriptors of ours that a careless child would inherit: another child's pipe ends, the
    // pipes and null device made for this child itself, and whatever our own parent left open.
    auto other_options = shell("exec cat");
    other_options.stdin_mode = ChildStream::pipe;
    other_options.stdout_mode = ChildStream::pipe;
    auto& other = start(other_options);

    // Not even what reached this test program without close-on-exec passes on: only the
    // standard streams.
    const std::set<int> allowed = {0, 1, 2};

    auto options = shell("exec ls /proc/self/fd");
    options.stdin_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::null;
    const std::string listing = output_of(options);
    std::vector<int> extra;
    std::istringstream in(listing);
    for (int fd; in >> fd;) {
        if (!allowed.contains(fd)) extra.push_back(fd);
    }
    // One descriptor is ls reading the folder; any other is a leak.
    EXPECT_EQ(extra.size(), 1U) << listing;

    other.stdin_pipe().reset();
    EXPECT_EQ(read_to_end(other, other.stdout_pipe()), "");
    EXPECT_TRUE(finish(other));
}

// The parent-death signal is tied to the thread that forked, so a helper process plays the
// launcher: it starts `sleep` and is then killed. As a child subreaper this test inherits the
// orphan and can reap it. Once the helper has been reaped the kernel has already sent the
// parent-death SIGKILL (it does so while the helper exits), so the SIGTERM sent afterwards only
// ends a child that had none.
TEST_F(ProcessTest, KillWithParentEndsTheChildWhenTheParentDies) {
    struct Subreaper {
        int was = 0;
        Subreaper() {
            ::prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
            ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        }
        ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was, 0, 0, 0); }
    };
    const Subreaper subreaper;
    struct Case {
        bool kill_with_parent;
        int ended_by;
    };
    for (const Case c : {Case{.kill_with_parent = true, .ended_by = SIGKILL},
                         Case{.kill_with_parent = false, .ended_by = SIGTERM}}) {
        SCOPED_TRACE(c.kill_with_parent ? "kill_with_parent" : "left alone");
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        UniqueFd report_read(report[0]);
        UniqueFd report_write(report[1]);

        const pid_t helper = ::fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            auto options = shell("exec sleep 30");
            options.kill_with_parent = c.kill_with_parent;
            auto sleeper = ChildProcess::spawn(options);
            const pid_t pid = sleeper ? sleeper->pid() : -1;
            (void)!::write(report_write.get(), &pid, sizeof pid);
            for (;;) ::pause();
        }
        report_write.reset();
        pid_t sleeper = -1;
        pollfd ready{report_read.get(), POLLIN, 0};
        const bool reported =
            ::poll(&ready, 1, 20000) == 1 && ::read(report_read.get(), &sleeper, sizeof sleeper) ==
                                                 static_cast<ssize_t>(sizeof sleeper);
        ::kill(helper, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        ASSERT_TRUE(reported && sleeper > 0) << "the helper could not start its child";

        ASSERT_EQ(::kill(sleeper, SIGTERM), 0);
        ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.ended_by);
    }
}

TEST_F(WriteAllTest, ClosedReaderIsAnErrorNotTheEndOfUs) {
    ::signal(SIGPIPE, SIG_DFL);  // the fixture puts it back
    ignore_broken_pipe_signal();
    auto options = shell("exit 0");
    options.stdin_mode = ChildStream::pipe;
    auto& child = start(options);
    ASSERT_TRUE(child.wait());
    auto written = write_all(child.stdin_pipe().get(), "session-token\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Broken pipe");
}

// A write interrupted by a signal handler installed without SA_RESTART returns early, either
// with EINTR or with part of the data written; neither may lose or repeat a byte.
TEST_F(WriteAllTest, DeliversEverythingThroughInterruptions) {
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    ::sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGUSR1, &interrupt, &previous);

    auto options = shell("exec cat");
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::pipe;
    auto& child = start(options);

    std::string data(8 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

    std::string received;
    std::thread reader([&] { received = read_to_end(child, child.stdout_pipe()); });
    std::atomic<bool> done{false};
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(50us);
        }
    });
    auto written = write_all(child.stdin_pipe().get(), data);
    done = true;
    interrupter.join();
    child.stdin_pipe().reset();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(finish(child));
}

}  // namespace
}  // namespace quarrydon
