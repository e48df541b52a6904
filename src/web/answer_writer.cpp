#include "web/answer_writer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quarrydon {

std::string format_answer(std::string_view status, std::string_view content_type,
                          std::string_view body) {
    std::string answer;
    answer.reserve(512 + body.size());
    answer.append("HTTP/1.1 ").append(status).append("\r\n");
    answer.append("Content-Type: ").append(content_type).append("\r\n");
    answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    answer.append(
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
        "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
        "Connection: close\r\n"
        "\r\n");
    answer.append(body);
    return answer;
}

SendProgress send_ready(int fd, std::string_view bytes, std::size_t& sent) {
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a client that went away is a write error, never the end of the launcher.
        // MSG_DONTWAIT: the caller's socket may be blocking; this call still never waits.
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendProgress::full;
        return SendProgress::failed;
    }
    return SendProgress::done;
}

void send_rest(int fd, std::string_view bytes, std::size_t sent, std::chrono::milliseconds stall,
               int give_up_fd) {
    while (send_ready(fd, bytes, sent) == SendProgress::full) {
        // poll skips an entry whose descriptor is negative.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {give_up_fd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(waits, 2, static_cast<int>(stall.count()));
        } while (ready < 0 && errno == EINTR);
        // No room in time: the client is given up on. Readiness with an error (the client closed)
        // makes the next send fail.
        if (ready <= 0 || waits[1].revents != 0) return;
    }
}

}  // namespace quarrydon
