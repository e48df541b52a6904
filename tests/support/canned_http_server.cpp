#include "support/canned_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {

CannedHttpServer::CannedHttpServer(std::string reply)
    : reply_(std::move(reply)), listener_(listen_on_loopback(port_)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
    // Shutting the listening socket down wakes the blocked accept, which then fails and ends the
    // loop.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> CannedHttpServer::request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void CannedHttpServer::serve() {
    for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::string head = read_request_head(connection.get());
        {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        std::string_view rest = reply_;
        while (!rest.empty()) {
            const ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        ::shutdown(connection.get(), SHUT_WR);
    }
}

}  // namespace quarrydon::testing
