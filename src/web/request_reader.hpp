// Reads one request from a page connection. The reader never trusts the client: the whole request
// must arrive within 10 s with no wait for a byte over 3 s, the head may not exceed 32768 received
// bytes or 24 header fields, the body 16384 bytes; chunked bodies and foreign origins are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json_full.hpp"
#include "web/request_limits.hpp"

namespace quarrydon {

struct LauncherRequest {
    std::string method;  // exactly as sent
    std::string path;    // the request target exactly as sent, query included
    std::string host;    // first Host field; empty when absent or not UTF-8
    std::string token;   // first X-Launcher-Token field; empty when absent or not UTF-8
    Json body;           // the body as JSON; an empty object when there is none
};

// Builds one request from a connection's bytes as they arrive, under the size limits above (the
// caller keeps the time). Fed one receive at a time, at most `piece` bytes each: the head limit
// counts every byte received by the time the head's end is seen.
class RequestAssembler {
public:
    explicit RequestAssembler(const RequestLimits& limits = {}) : limits_(limits) {}

    // Nothing while more bytes are needed, the request once they are all there, or the reason
    // they can never make one. Not to be called again after either of the last two.
    Result<std::optional<LauncherRequest>> add(std::string_view bytes);

private:
    Result<void> read_head();

    RequestLimits limits_;
    std::string buffer_;
    std::size_t head_length_ = 0;  // 0 until the head's end has been seen
    std::size_t content_length_ = 0;
    LauncherRequest request_;
};

// Reads from a connected, blocking socket. Any failure (time-out, early close, a head that is too
// large or malformed, an oversized or transfer-coded body, a foreign Origin, a body that is not
// JSON) is one error; its text is for logs and tests only.
Result<LauncherRequest> read_request(int fd, const RequestLimits& limits = {});

}  // namespace quarrydon
