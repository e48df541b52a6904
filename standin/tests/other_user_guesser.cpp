/*
 * Forks a child that drops from root to another user and sends the same failing sign-in over many
 * non-blocking connections to 127.0.0.1. Two pipes join the processes: down goes one start order
 * and then, by closing, the stop; up comes a ready byte, a byte for each answered guess, and last
 * the counts. So the calls go constructor, start(), answered() as often as wanted, then stop(),
 * which collects the counts and reaps the child.
 */
#include "other_user_guesser.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tarnovexilium::testing {
namespace {

constexpr int k_most_connections = 256;

// Goes through the pipe as raw bytes, so it must hold no pointers. The zero fill ends the name, as
// start() refuses names over 63 characters.
struct StartOrder {
    int port = 0;
    int connections = 0;
    char name[64] = {};
};

// One connection of the child: its request's bytes not yet sent and the answer's first bytes.
struct Guess {
    int fd = -1;
    std::size_t sent = 0;
    char answer[512] = {};
    std::size_t received = 0;
};

bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

// The child's whole life after it has become the other user: guess until the parent closes its
// pipe, then send the counts.
[[noreturn]] void guess(int from_parent, int to_parent) {
    StartOrder order;
    // A pipe closed before any order, or a number outside 1 to 256, ends the child with status 0
    // and no counts, which stop() reports as a failure.
    if (!read_all(from_parent, &order, sizeof order) || order.connections <= 0 ||
        order.connections > k_most_connections)
        ::_exit(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(order.port));
    char request[512];
    char body[160];
    // The name goes in unescaped, so it must hold no quote or backslash. With the longest name, 63
    // characters, the body is 106 bytes.
    const int body_size = std::snprintf(
        body, sizeof body, "{\"password\":\"wrong password\",\"username\":\"%s\"}", order.name);
    const int request_size = std::snprintf(
        request, sizeof request,
        "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
        order.port, body_size, body);

    OtherUserGuesser::Counts counts;
    static Guess guesses[k_most_connections];
    pollfd watched[k_most_connections + 1];
    // EINPROGRESS is the usual result of a non-blocking connect: poll tells later when it is
    // settled. If it fails at once, fd is -1 and the main loop tries again on its next round.
    const auto open_guess = [&](Guess& g) {
        g = Guess{};
        g.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (g.fd >= 0 && ::connect(g.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            ::close(g.fd);
            g.fd = -1;
        }
    };
    // Sorts the guess by the bytes that came, tells the parent of an answer, and opens the next
    // guess in the same slot, so the number of connections stays up.
    const auto end_guess = [&](Guess& g) {
        const char wrong[] = "HTTP/1.1 401";
        if (g.received == 0) {
            ++counts.unanswered;
        } else if (g.received >= sizeof wrong - 1 &&
                   std::memcmp(g.answer, wrong, sizeof wrong - 1) == 0 &&
                   std::strstr(g.answer, "Wrong username or password.") != nullptr) {
            ++counts.wrong_password;
        } else {
            ++counts.otherwise;
        }
        if (g.received > 0) write_all(to_parent, "a", 1);
        ::close(g.fd);
        open_guess(g);
    };
    for (int i = 0; i < order.connections; ++i) open_guess(guesses[i]);
    while (true) {
        for (int i = 0; i < order.connections; ++i) {
            Guess& g = guesses[i];
            if (g.fd < 0) open_guess(g);
            watched[i] = {g.fd,
                          static_cast<short>(
                              g.sent < static_cast<std::size_t>(request_size) ? POLLOUT : POLLIN),
                          0};
        }
        watched[order.connections] = {from_parent, POLLIN, 0};
        if (::poll(watched, static_cast<nfds_t>(order.connections + 1), 100) < 0 && errno != EINTR)
            break;
        if (watched[order.connections].revents != 0) break;  // the parent says stop
        for (int i = 0; i < order.connections; ++i) {
            Guess& g = guesses[i];
            if (g.fd < 0 || watched[i].revents == 0) continue;
            if (g.sent < static_cast<std::size_t>(request_size)) {
                // A refused connection also wakes poll, and send then returns its error.
                // MSG_NOSIGNAL makes a closed connection an error too, where SIGPIPE would kill
                // the child.
                const ssize_t put =
                    ::send(g.fd, request + g.sent, static_cast<std::size_t>(request_size) - g.sent,
                           MSG_NOSIGNAL);
                if (put > 0)
                    g.sent += static_cast<std::size_t>(put);
                else if (errno != EAGAIN && errno != EINTR)
                    end_guess(g);
                continue;
            }
            // Once the answer is full, the rest goes to the sink: recv with no room would return 0
            // and look like the end of the stream.
            const std::size_t room = sizeof g.answer - 1 - g.received;
            char sink[512];
            const ssize_t got = room > 0 ? ::recv(g.fd, g.answer + g.received, room, 0)
                                         : ::recv(g.fd, sink, sizeof sink, 0);
            if (got > 0 && room > 0) g.received += static_cast<std::size_t>(got);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) end_guess(g);
        }
    }
    for (int i = 0; i < order.connections; ++i)
        if (guesses[i].fd >= 0) ::close(guesses[i].fd);
    // The counts are raw bytes, so 'c' must come first to mark where the answer bytes end.
    write_all(to_parent, "c", 1);
    write_all(to_parent, &counts, sizeof counts);
    ::_exit(0);
}

}  // namespace

OtherUserGuesser::OtherUserGuesser() {
    int down[2];
    int up[2];
    // O_CLOEXEC keeps the ends out of programs the test starts; a copy of the writing end there
    // would hold the pipe open, and closing it here would no longer stop the child.
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        ADD_FAILURE() << "pipe";
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // The groups go first, because after setuid the process no longer has the right to change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(k_user) != 0 || ::setuid(k_user) != 0 ||
            ::getuid() != k_user)
            ::_exit(3);
        write_all(up[1], "r", 1);
        guess(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    // With the child's ends closed here, a child that dies shows as end of file on from_child_
    // instead of an endless read.
    to_child_ = down[1];
    from_child_ = up[0];
    if (child_ < 0) {
        ADD_FAILURE() << "fork";
        return;
    }
    // Writing to a child that has ended would end the test by SIGPIPE: it says when it runs as
    // the other user, and otherwise has ended.
    char ready = 0;
    if (!read_all(from_child_, &ready, 1) || ready != 'r') {
        ADD_FAILURE() << "the guesser could not become user " << k_user;
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
        child_ = -1;
    }
}

OtherUserGuesser::~OtherUserGuesser() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    }
}

// Call it once: the child reads one order and takes anything more on the pipe as the sign to stop.
void OtherUserGuesser::start(int port, const std::string& name, int connections) {
    ASSERT_GT(child_, 0);
    StartOrder order;
    order.port = port;
    order.connections = connections;
    ASSERT_LT(name.size(), sizeof order.name);
    std::memcpy(order.name, name.data(), name.size());
    write_all(to_child_, &order, sizeof order);
}

// The count is a total since the start, not of new answers: after reading 14 bytes for a count of
// 10, a call for 12 returns at once. False can also mean that the child has ended.
bool OtherUserGuesser::answered(int count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char bytes[256];
    while (answers_ < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd entry{from_child_, POLLIN, 0};
        // A time already up must be caught before poll, which takes a negative limit as no limit.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = ::read(from_child_, bytes, sizeof bytes);
        if (got <= 0) return false;
        answers_ += got;
    }
    return true;
}

OtherUserGuesser::Counts OtherUserGuesser::stop() {
    Counts counts;
    if (child_ <= 0) return counts;
    ::close(to_child_);
    to_child_ = -1;
    // Answer bytes until the 'c' that comes before the counts.
    char byte = 0;
    // Reading on also frees a child that is blocked on a full pipe while it writes answer bytes,
    // so it can reach its end.
    while (read_all(from_child_, &byte, 1) && byte != 'c') {}
    if (byte != 'c' || !read_all(from_child_, &counts, sizeof counts))
        ADD_FAILURE() << "the guesser ended without its counts";
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "guesser status " << status;
    return counts;
}

}  // namespace tarnovexilium::testing
