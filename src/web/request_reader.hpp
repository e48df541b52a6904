// Reads one request from a page connection. The reader never trusts the client: every receive
// waits at most 3 s, the head may not exceed 32768 received bytes or 24 header fields, the body
// 16384 bytes; chunked bodies and foreign origins are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quarrydon {

struct LauncherRequest {
    std::string method;  // exactly as sent
    std::string path;    // the request target exactly as sent, query included
    std::string host;    // first Host field; empty when absent or not UTF-8
    std::string token;   // first X-Launcher-Token field; empty when absent or not UTF-8
    Json body;           // the body as JSON; an empty object when there is none
};

struct RequestLimits {
    std::chrono::milliseconds receive_timeout{3000};
    std::size_t max_head_bytes = 32768;  // counts every byte received before the head's end
    std::size_t max_fields = 24;
    std::size_t max_body_bytes = 16384;
    std::size_t piece = 1024;  // bytes asked for by one receive
};

// Reads from a connected, blocking socket. Any failure (time-out, early close, a head that is too
// large or malformed, an oversized or transfer-coded body, a foreign Origin, a body that is not
// JSON) is one error; its text is for logs and tests only.
Result<LauncherRequest> read_request(int fd, const RequestLimits& limits = {});

}  // namespace quarrydon
