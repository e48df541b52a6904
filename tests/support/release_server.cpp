/*
 * Sends scripted HTTP answers over raw sockets. Each connection the loop hands over goes to serve,
 * which takes the path from the request line, records it, looks up the answer by exact match and
 * writes head and body itself, so the two may disagree when a test wants that. Test code fills the
 * answers and reads the requests while serve uses both, hence one mutex around each access.
 */
#include "support/release_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {
namespace {

std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

}  // namespace

ReleaseServer::ReleaseServer() : loop_([this](int connection) { serve(connection); }) {}

ReleaseServer::~ReleaseServer() = default;

void ReleaseServer::answer(const std::string& path, ReleaseAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void ReleaseServer::redirect(const std::string& path, const std::string& target, int status) {
    ReleaseAnswer moved;
    moved.status = status;
    moved.headers = {{"Location", target}, {"Content-Type", "text/html"}};
    const std::string title = std::to_string(status) + " " + reason(status);
    moved.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<h1>" + title +
                 "</h1>\r\n<p>The document has moved <a href=\"" + target +
                 "\">here</a>.</p>\r\n</body>\r\n</html>\r\n";
    answer(path, std::move(moved));
}

std::string ReleaseServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ReleaseServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ReleaseServer::serve(int connection) {
    const std::string head = read_request_head(connection);
    // "GET /path HTTP/1.1"
    const auto first_space = head.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either. For "GET /a
    // HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);

    ReleaseAnswer answer;
    {
        // The answer is copied so that the lock is gone before sending: a between_pieces hook may
        // then call answer() or requests() without deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
        if (auto found = answers_.find(target); found != answers_.end())
            answer = found->second;
        else
            answer = ReleaseAnswer{.status = 404, .body = "no such file"};
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
    if (!answer.close_delimited)
        reply += "Content-Length: " +
                 std::to_string(answer.declared_length.value_or(answer.body.size())) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (!send_all(connection, reply)) return;

    std::string_view rest = answer.body;
    std::size_t sent = 0;
    const std::size_t piece = answer.piece == 0 ? rest.size() : answer.piece;
    bool delivered = true;
    while (!rest.empty()) {
        if (answer.between_pieces) answer.between_pieces(sent);
        const std::size_t count = std::min(piece, rest.size());
        if (!send_all(connection, rest.substr(0, count))) {
            delivered = false;
            break;
        }
        rest.remove_prefix(count);
        sent += count;
    }
    // With a 5-byte body and piece 2 the hook sees 0, 2, 4 and then 5 here; after a failed send
    // this last call is left out.
    if (delivered && answer.between_pieces) answer.between_pieces(sent);
    if (answer.reset_after_body) {
        // Lingering for zero seconds makes the close discard unsent data and send a reset.
        const linger abort_on_close{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else {
        ::shutdown(connection, SHUT_WR);
        // Let the client read everything before the socket goes away.
        char rest_of_request[4096];
        // Closing with unread input could send a reset that costs the client the end of the body;
        // recv returns 0 once the client closes its side.
        while (::recv(connection, rest_of_request, sizeof rest_of_request, 0) > 0) {}
    }
}

}  // namespace quarrydon::testing
