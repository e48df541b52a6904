/*
 * Opens loopback sockets through one shared routine and moves bytes over connections with blocking
 * calls that may each handle only part of the data. The sending and reading helpers therefore loop
 * until everything is sent or the head is complete.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

namespace quarrydon::testing {
namespace {

UniqueFd open_on_loopback(int& port, bool listening) {
    port = 0;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The chain stops at the first call that fails, leaving port at 0 and errno for the message.
    // Port 0 in the bind asks the kernel to choose, and getsockname then writes the chosen port
    // back into address.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd.get(), 16) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << (listening ? "listening on 127.0.0.1: "
                                    : "binding a socket on 127.0.0.1: ")
                      << std::system_category().message(errno);
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

UniqueFd bind_on_loopback(int& port) { return open_on_loopback(port, false); }

UniqueFd listen_on_loopback(int& port) { return open_on_loopback(port, true); }

bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end
        // the whole test program.
        const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string read_request_head(int connection) {
    // A client that never finishes its head must not hold the server forever.
    const timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buffer[4096];
    // The whole text is searched each time, since the blank line may be split between two
    // receives.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // For "GET / HTTP/1.1", a blank line and "abc", end is 14 and the head is cut to 18 bytes,
    // dropping "abc". A head that never finished is returned as far as it came.
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end + 4);
    return head;
}

}  // namespace quarrydon::testing
