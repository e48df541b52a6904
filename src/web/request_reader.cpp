#include "web/request_reader.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <limits>

#include "platform/http_head.hpp"
#include "platform/text.hpp"

namespace quarrydon {
namespace {

// Receives one piece onto the end of buffer. Fails on a closed connection or any error, a
// receive time-out included.
Result<void> receive_piece(int fd, std::string& buffer, std::size_t piece) {
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + piece);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data() + old_size, piece, 0);
        if (got > 0) {
            buffer.resize(old_size + static_cast<std::size_t>(got));
            return {};
        }
        buffer.resize(old_size);
        if (got == 0) return fail("Connection closed before the request was complete");
        if (errno != EINTR) return fail("Receive failed");
    }
}

std::string utf8_field(const RequestHead& head, std::string_view name) {
    const auto value = head.field(name);
    if (!value || !is_valid_utf8(*value)) return {};
    return std::string(*value);
}

// The value of a Content-Length field: an unsigned decimal number (one leading "+" allowed), or 0
// for anything else, overflow included.
std::size_t content_length_value(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

Result<LauncherRequest> read_request(int fd, const RequestLimits& limits) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limits.receive_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((limits.receive_timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return fail("Cannot set the receive time-out");

    std::string buffer;
    buffer.reserve(limits.piece);
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const std::size_t searched = buffer.size();
        if (auto got = receive_piece(fd, buffer, limits.piece); !got)
            return std::unexpected(got.error());
        if (buffer.size() > limits.max_head_bytes) return fail("Request head too large");
        // Only the new bytes (and the three before them) can complete the first CR LF CR LF.
        const std::size_t from = searched < 3 ? 0 : searched - 3;
        if (buffer.size() >= 4) head_end = buffer.find("\r\n\r\n", from);
    }
    const std::size_t head_length = head_end + 4;

    auto head =
        parse_request_head(std::string_view(buffer).substr(0, head_length), limits.max_fields);
    if (!head) return std::unexpected(head.error());

    LauncherRequest request;
    request.method = std::string(head->method);
    request.path = std::string(head->target);
    request.host = utf8_field(*head, "Host");
    request.token = utf8_field(*head, "X-Launcher-Token");

    std::size_t content_length = 0;
    if (const auto field = head->field("Content-Length"); field && is_valid_utf8(*field))
        content_length = content_length_value(*field);
    if (content_length > limits.max_body_bytes) return fail("Request body too large");
    if (const auto coding = head->field("Transfer-Encoding"); coding && !coding->empty())
        return fail("Transfer codings are not accepted");
    if (const auto origin = head->field("Origin"); origin && !origin->empty()) {
        if (*origin != "http://" + request.host) return fail("Foreign origin");
    }

    while (buffer.size() < head_length + content_length) {
        if (auto got = receive_piece(fd, buffer, limits.piece); !got)
            return std::unexpected(got.error());
    }
    if (content_length == 0) {
        request.body = Json::object();
    } else {
        auto body = parse_json(std::string_view(buffer).substr(head_length, content_length));
        if (!body) return std::unexpected(body.error());
        request.body = std::move(*body);
    }
    return request;
}

}  // namespace quarrydon
