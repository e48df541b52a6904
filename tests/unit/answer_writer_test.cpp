// The page server's answer writer on a real socket pair: what the socket takes at once, the rest
// once the client reads, and giving up on a client that reads nothing or has gone.
#include "web/answer_writer.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
    UniqueFd server;  // non-blocking, as the page server's connections are
    UniqueFd client;
};

SocketPair socket_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    SocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
    // Small buffers, so that an answer of a few hundred kilobytes cannot go out at once.
    const int small = 16 << 10;
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return pair;
}

std::string big_answer() {
    std::string body(400 << 10, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return format_answer("200 OK", "text/plain", body);
}

// Everything the client end receives until the writer closes its end (or 10 s pass).
std::string read_all(int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char piece[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n > 0) {
            got.append(piece, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return got;
}

TEST(AnswerWriter, TheRestGoesOutOnceTheClientReads) {
    auto [server, client] = socket_pair();
    const std::string answer = big_answer();
    std::size_t sent = 0;
    ASSERT_EQ(send_ready(server.get(), answer, sent), SendProgress::full);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, answer.size());

    std::thread writer([&, fd = std::move(server)]() mutable {
        send_rest(fd.get(), answer, sent);
        fd.reset();  // the client sees the end
    });
    const std::string got = read_all(client.get());
    writer.join();
    EXPECT_TRUE(got == answer) << "received " << got.size() << " of " << answer.size() << " bytes";
}

TEST(AnswerWriter, GivesUpOnAClientThatReadsNothingOrHasGone) {
    {
        auto [server, client] = socket_pair();
        const std::string answer = big_answer();
        std::size_t sent = 0;
        ASSERT_EQ(send_ready(server.get(), answer, sent), SendProgress::full);
        // The stall limit ends the wait; the test ends only if it does.
        send_rest(server.get(), answer, sent, 200ms);
    }
    {
        // A server that ends gives up on it at once, however long the stall limit.
        auto [server, client] = socket_pair();
        const std::string answer = big_answer();
        std::size_t sent = 0;
        ASSERT_EQ(send_ready(server.get(), answer, sent), SendProgress::full);
        UniqueFd ending(::eventfd(0, EFD_CLOEXEC));
        ASSERT_TRUE(ending);
        std::thread ender([&] {
            std::this_thread::sleep_for(100ms);
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(ending.get(), &one, sizeof one), 8);
        });
        const auto start = std::chrono::steady_clock::now();
        send_rest(server.get(), answer, sent, 120s, ending.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        ender.join();
    }
    {
        auto [server, client] = socket_pair();
        client.reset();
        std::size_t sent = 0;
        // A gone client is a failure, never SIGPIPE (which would end the test program).
        EXPECT_EQ(send_ready(server.get(), big_answer(), sent), SendProgress::failed);
        send_rest(server.get(), big_answer(), 0);
    }
}

}  // namespace
}  // namespace quarrydon
