#include "support/release_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {
namespace {

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

}  // namespace

ReleaseServer::ReleaseServer() : listener_(listen_on_loopback(port_)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
}

ReleaseServer::~ReleaseServer() {
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void ReleaseServer::answer(const std::string& path, ReleaseAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void ReleaseServer::redirect(const std::string& path, const std::string& target) {
    ReleaseAnswer moved;
    moved.status = 302;
    moved.headers = {{"Location", target}};
    answer(path, std::move(moved));
}

std::string ReleaseServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ReleaseServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ReleaseServer::serve() {
    for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::string head = read_request_head(connection.get());
        // "GET /path HTTP/1.1"
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        if (first_space == std::string::npos || second_space == std::string::npos) continue;
        const std::string target = head.substr(first_space + 1, second_space - first_space - 1);

        ReleaseAnswer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(target);
            if (auto found = answers_.find(target); found != answers_.end())
                answer = found->second;
            else
                answer = ReleaseAnswer{404, "no such file", {}, {}, false, 0, {}, false};
        }
        std::string reply =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
        if (!answer.close_delimited)
            reply += "Content-Length: " +
                     std::to_string(answer.declared_length.value_or(answer.body.size())) + "\r\n";
        reply += "Connection: close\r\n\r\n";
        if (!send_all(connection.get(), reply)) continue;

        std::string_view rest = answer.body;
        std::size_t sent = 0;
        const std::size_t piece = answer.piece == 0 ? rest.size() : answer.piece;
        bool delivered = true;
        while (!rest.empty()) {
            if (answer.between_pieces) answer.between_pieces(sent);
            const std::size_t count = std::min(piece, rest.size());
            if (!send_all(connection.get(), rest.substr(0, count))) {
                delivered = false;
                break;
            }
            rest.remove_prefix(count);
            sent += count;
        }
        if (delivered && answer.between_pieces) answer.between_pieces(sent);
        if (answer.reset_after_body) {
            const linger abort_on_close{1, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                         sizeof abort_on_close);
        } else {
            ::shutdown(connection.get(), SHUT_WR);
            // Let the client read everything before the socket goes away.
            char rest_of_request[4096];
            while (::recv(connection.get(), rest_of_request, sizeof rest_of_request, 0) > 0) {}
        }
    }
}

}  // namespace quarrydon::testing
