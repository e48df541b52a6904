/*
 * Runs on the accept loop's thread for each connection: the request head is read and stored under
 * the mutex, and only then does the fixed reply go out, whole or in pieces. A client that has seen
 * any of the reply can therefore count on its head being in request_heads(), which copies the list
 * under the same mutex.
 */
#include "support/canned_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {

CannedHttpServer::CannedHttpServer(std::string reply, std::size_t piece,
                                   std::chrono::milliseconds pause)
    : reply_(std::move(reply)),
      piece_(piece),
      pause_(pause),
      loop_([this](int connection) { answer(connection); }) {}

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
    if (piece_ == 0) {
        (void)send_all(connection, reply_);
    } else {
        std::string_view rest = reply_;
        while (!rest.empty()) {
            // With piece_ 4 and a 10-byte reply the counts are 4, 4 and 2, with a pause after the
            // first two only.
            const std::size_t count = std::min(piece_, rest.size());
            if (!send_all(connection, rest.substr(0, count))) break;
            rest.remove_prefix(count);
            if (!rest.empty()) std::this_thread::sleep_for(pause_);
        }
    }
    ::shutdown(connection, SHUT_WR);
}

}  // namespace quarrydon::testing
