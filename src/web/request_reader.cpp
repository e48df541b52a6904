/*
 * Turns the raw bytes of one connection into a LauncherRequest. Bytes gather in one buffer until
 * the blank line that ends the head shows up; the head is then parsed and checked once, and the
 * body is awaited by its declared length and parsed as JSON. That progress is kept between calls
 * to add, so an assembler serves one request only. read_request drives an assembler over a
 * blocking socket and adds the time limits, which the assembler itself does not watch.
 */
#include "web/request_reader.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/http_head.hpp"
#include "platform/text.hpp"

namespace quarrydon {
namespace {

// Empty stands for a missing or unusable field; it needs no error here, since the server's later
// comparison of host or token then fails.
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
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With a 64-bit
        // size_t, 1844674407370955161 may still take a 5 (exactly the maximum), but a 6 gives 0.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

Result<void> RequestAssembler::read_head() {
    auto head =
        parse_request_head(std::string_view(buffer_).substr(0, head_length_), limits_.max_fields);
    if (!head) return std::unexpected(head.error());

    request_.method = std::string(head->method);
    request_.path = std::string(head->target);
    request_.host = utf8_field(*head, "Host");
    request_.token = utf8_field(*head, "X-Launcher-Token");

    if (const auto field = head->field("Content-Length"); field && is_valid_utf8(*field))
        content_length_ = content_length_value(*field);
    // Refused on the declared length, before the body is awaited: by default 16384 passes and
    // 16385 does not.
    if (content_length_ > limits_.max_body_bytes) return fail("Request body too large");
    if (const auto coding = head->field("Transfer-Encoding"); coding && !coding->empty())
        return fail("Transfer codings are not accepted");
    if (const auto origin = head->field("Origin"); origin && !origin->empty()) {
        // Compares only with the request's own Host; the server checks that Host against its
        // listening address, and the two together pin the origin.
        if (*origin != "http://" + request_.host) return fail("Foreign origin");
    }
    return {};
}

Result<std::optional<LauncherRequest>> RequestAssembler::add(std::string_view bytes) {
    const std::size_t searched = buffer_.size();
    buffer_.append(bytes);
    if (head_length_ == 0) {
        if (buffer_.size() > limits_.max_head_bytes) return fail("Request head too large");
        // Only the new bytes (and the three before them) can complete the first CR LF CR LF.
        const std::size_t from = searched < 3 ? 0 : searched - 3;
        const std::size_t head_end =
            buffer_.size() >= 4 ? buffer_.find("\r\n\r\n", from) : std::string::npos;
        if (head_end == std::string::npos) return std::nullopt;
        // At least 4 from here on, so 0 can mean "not seen yet" and later calls go straight to the
        // body check.
        head_length_ = head_end + 4;
        if (auto read = read_head(); !read) return std::unexpected(read.error());
    }
    // Bytes beyond the declared length do not matter: the body is cut to exactly content_length_.
    if (buffer_.size() < head_length_ + content_length_) return std::nullopt;

    if (content_length_ == 0) {
        request_.body = Json::object();
    } else {
        auto body = parse_json(std::string_view(buffer_).substr(head_length_, content_length_));
        if (!body) return std::unexpected(body.error());
        request_.body = std::move(*body);
    }
    return std::optional<LauncherRequest>(std::move(request_));
}

Result<LauncherRequest> read_request(int fd, const RequestLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limits.whole_request;
    RequestAssembler assembler(limits);
    std::string piece(limits.piece, '\0');
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Must come before the time-out is set: a zero SO_RCVTIMEO means wait for ever.
        if (left <= std::chrono::milliseconds(0)) return fail("Request not complete in time");
        // Worked out anew for each receive, as the remaining time shrinks: 8.5 s into the default
        // 10 s, the wait is 1500 ms, set as 1 s and 500000 µs.
        const auto wait = std::min(limits.receive_timeout, left);
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
            return fail("Cannot set the receive time-out");

        const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
        // Going round again recomputes the time left, so signals cannot stretch the deadline.
        if (got < 0 && errno == EINTR) continue;
        // An expired time-out ends here too, as recv then fails with EAGAIN.
        if (got < 0) return fail("Receive failed");
        if (got == 0) return fail("Connection closed before the request was complete");
        auto added = assembler.add(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        if (!added) return std::unexpected(added.error());
        if (*added) return std::move(**added);
    }
}

}  // namespace quarrydon
