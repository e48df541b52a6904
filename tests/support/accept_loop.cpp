#include "support/accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace quarrydon::testing {

AcceptLoop::AcceptLoop(std::function<void(int connection)> handle) : handle_(std::move(handle)) {
    if (listener_.fd() >= 0) thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
    // Shutting the listening socket down wakes the blocked accept, which then fails and ends the
    // loop.
    if (listener_.fd() >= 0) ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void AcceptLoop::run() {
    for (;;) {
        UniqueFd connection(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        handle_(connection.get());
    }
}

}  // namespace quarrydon::testing
