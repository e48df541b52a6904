// The page front end: a minimal HTTP/1.1 server on 127.0.0.1 that serves the launcher page and
// hands every action to dispatch. One request per connection, read by the serving thread; actions
// are answered on a bounded set of worker threads, everything else by the serving thread. Every
// request must name the exact listening address as its Host, come from no other origin, and (for
// actions) carry this run's token; the page itself lives at a path made from the token.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/launcher_state.hpp"
#include "platform/error.hpp"
#include "web/request_limits.hpp"

namespace quarrydon {

// 64 lower-case hexadecimal digits from the system's secure random source, made once per run.
struct LauncherToken {
    std::string text;
    static Result<LauncherToken> generate();
};

// "http://" + host + "/" + token + "/"
std::string page_url(std::string_view expected_host, const LauncherToken& token);

// How long a client may take: to send its request (RequestLimits: 3 s between bytes, 10 s in
// all), and to take any of an answer the socket could not take at once before it is dropped
// (3 s). Tests pass short ones.
struct ServeLimits {
    RequestLimits request;
    std::chrono::milliseconds answer_stall{3000};
};

class LoopbackServer {
public:
    // Receives the page address once the server listens.
    using Announce = std::function<void(const std::string& page_url)>;

    // Serves until a successful "/close" or until accepting fails (with the system's text).
    static Result<void> serve(const SharedState& state, const Announce& announce,
                              const ServeLimits& limits = {});
};

// Writes the line "Quarrydon launcher: <page address>" on standard output.
void print_page_url(const std::string& page_url);

}  // namespace quarrydon
