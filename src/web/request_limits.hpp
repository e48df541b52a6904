// How much a page client may send and how long it may take, in a header of its own so that the
// server's interface can carry them without the request reader (and the JSON library it needs).
#pragma once

#include <chrono>
#include <cstddef>

namespace quarrydon {

struct RequestLimits {
    std::chrono::milliseconds receive_timeout{3000};  // the longest wait for a byte
    std::chrono::milliseconds whole_request{10000};   // from the first receive to the last
    std::size_t max_head_bytes = 32768;  // counts every byte received before the head's end
    std::size_t max_fields = 24;
    std::size_t max_body_bytes = 16384;
    std::size_t piece = 1024;  // bytes asked for by one receive
};

}  // namespace quarrydon
