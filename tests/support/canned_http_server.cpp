#include "support/canned_http_server.hpp"

#include <sys/socket.h>

#include <utility>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {

CannedHttpServer::CannedHttpServer(std::string reply)
    : reply_(std::move(reply)), loop_([this](int connection) { answer(connection); }) {}

CannedHttpServer::~CannedHttpServer() = default;

std::vector<std::string> CannedHttpServer::request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void CannedHttpServer::answer(int connection) {
    const std::string head = read_request_head(connection);
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    (void)send_all(connection, reply_);
    ::shutdown(connection, SHUT_WR);
}

}  // namespace quarrydon::testing
