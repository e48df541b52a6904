// Handing the session to a freshly started game.

#include "core/game_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quarrydon {
namespace {

ChildProcess start_shell(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

std::string read_line(ChildProcess& child) {
    std::string line;
    char c = 0;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(HandOverSession, DeliversTheLineAndClosesTheInput) {
    // The game echoes its input back once it sees end-of-file, which proves the pipe was closed.
    auto game = start_shell("cat; echo end");
    auto handed = hand_over_session(std::move(game), "token-123");
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(read_line(*handed), "token-123");
    EXPECT_EQ(read_line(*handed), "end");
    auto status = handed->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// The state is locked while the session is written: a game that does not read its input (yet)
// must not hold the launcher, whatever the session's size, and the whole line still arrives.
TEST(HandOverSession, ALargeSessionNeverWaitsForTheGameToRead) {
    const std::string session(300000, 's');
    auto idle = hand_over_session(start_shell("exec sleep 30"), session);
    ASSERT_TRUE(idle) << idle.error().message;
    ASSERT_TRUE(idle->kill());
    ASSERT_TRUE(idle->wait());

    auto counting = hand_over_session(start_shell("wc -c"), session);
    ASSERT_TRUE(counting) << counting.error().message;
    EXPECT_EQ(read_line(*counting), "300001");
    auto status = counting->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST(HandOverSession, AGameThatClosedItsInputIsKilledAndReaped) {
    ignore_broken_pipe_signal();
    // The game closes its input and says so before it waits; only then is the session written,
    // so the write meets a pipe without a reader every time.
    auto game = start_shell("exec 0<&-; echo closed; exec sleep 30");
    ASSERT_EQ(read_line(game), "closed");
    const pid_t pid = game.pid();
    auto handed = hand_over_session(std::move(game), "token-123");
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().message, "Broken pipe");
    // Reaped: the process id no longer names a process (not even a zombie of ours).
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quarrydon
