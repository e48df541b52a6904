// Puts the page server's answers on the wire. Connections are non-blocking: an answer almost always
// fits in the socket's buffer at once, and when it does not, each wait for room lasts at most 3 s,
// so a client that takes none of its answer is given up on instead of holding a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarrydon {

// The whole answer: status line, content type and length, the fixed headers every answer carries
// (no caching, no sniffing, no referrer, the page's content policy, no keep-alive), then the body.
std::string format_answer(std::string_view status, std::string_view content_type,
                          std::string_view body);

enum class SendProgress {
    done,    // every byte went out
    full,    // the socket took what it could; the rest must wait for room
    failed,  // the client has gone (or the socket failed): nothing more will go out
};

// Sends bytes from `sent` on, as far as the socket takes them without waiting; `sent` grows by
// what went out. Never raises SIGPIPE.
SendProgress send_ready(int fd, std::string_view bytes, std::size_t& sent);

// Sends the rest of bytes from `sent` on, waiting for room at most `stall` each time; gives up
// when no room comes for that long, the client has gone, or give_up_fd (when not -1) is readable:
// a client that takes its answer a trickle at a time must not keep the server from ending.
void send_rest(int fd, std::string_view bytes, std::size_t sent,
               std::chrono::milliseconds stall = std::chrono::seconds(3), int give_up_fd = -1);

}  // namespace quarrydon
