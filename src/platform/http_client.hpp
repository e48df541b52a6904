// Blocking HTTP(S) client on libcurl. Each request has a total time limit and an optional connect
// limit; redirects are never followed here (the caller sees the 3xx answer and decides the next
// hop); only http and https are spoken; no signals are used. Server certificates are verified
// against the Mozilla root list built into the binary; the operating system's store is never
// consulted. Loopback requests never go through a proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quarrydon {

// The slowest transfer worth waiting for: one that stays below bytes_per_second for the whole
// window fails as timed out. libcurl measures the speed over its last few seconds, once a second,
// so a line that is slow but keeps coming, or that pauses and catches up, is never cut; only one
// that stays this slow for the whole window is. Silence is the slowest of speeds, so the floor
// also ends a request that gets no byte for the window; with a stall limit beside it, the shorter
// of the two periods is the window (libcurl keeps one such check per request).
struct SpeedFloor {
    std::size_t bytes_per_second = 0;
    std::chrono::seconds window{0};
};

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> total_limit{10000};  // absent: none
    std::optional<std::chrono::milliseconds> connect_limit;
    // PEM text of the roots to trust instead of the built-in list. Only tests set this.
    std::optional<std::string> ca_bundle_pem;
    // A request fails when no byte at all arrives for this long, however long it takes as a whole.
    std::optional<std::chrono::seconds> stall_limit = std::nullopt;
    // A request fails when it stays below this speed for this long (see SpeedFloor).
    std::optional<SpeedFloor> speed_floor = std::nullopt;
    // When set, a request fails soon after this turns true: at once before it starts, and within
    // about a second while it runs, even when nothing arrives. It must outlive the client.
    const std::atomic<bool>* abort = nullptr;
    // Keep a connection open after a request for the next one to the same scheme, host and port,
    // which then skips the TCP and TLS handshakes. A kept connection the server has closed
    // meanwhile is noticed and a new one opened; one whose request failed is never kept. Requests
    // that overlap each get a connection of their own. Kept connections close with the client's
    // last copy.
    bool keep_connections = false;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", "HEAD"
    std::string url;
    HttpHeaders headers;  // sent as given, after the ones libcurl adds itself
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // of the final answer, names as the server sent them
    std::string body;     // empty when the body went to a sink
    // The Location of a 3xx answer resolved against the request's URL the way libcurl resolves a
    // redirect, or empty. Set whether or not the body was read.
    std::string redirect_url;

    // First header of that name, compared without regard to letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body as it arrives. A failure stops the transfer and becomes the request's result.
using HttpBodySink = std::function<Result<void>(std::string_view chunk)>;

// A streamed request whose caller decides, from the answer's status, whether its body is wanted.
struct HttpStream {
    // Asked once the final answer's head is in, before any of its body. When it says no, the
    // transfer ends there and the answer comes back without its body, a redirect with its
    // redirect_url (an error page or the page a redirect carries need not be read, however long
    // it is). Unset: every body is read.
    std::function<bool(long status, const HttpHeaders& headers)> wants_body;
    HttpBodySink sink;
};

class HttpClient {
public:
    // The client library itself is set up by the first request of any client, which fails with
    // the library's text if that cannot be done.
    static Result<HttpClient> create(HttpClientOptions options);

    // One request. Any answer, whatever its status, is a success. A failure says by its kind how
    // far the request came: `no_answer` (name, connection, TLS, time limit, or a request that could
    // not be built), `body_failed` (the head arrived, the body was cut short or timed out), with
    // libcurl's own description; or `body_refused`, with the sink's own failure message. max_body
    // bounds a body kept in memory: a longer one fails with "Response body too large"
    // (`body_refused`).
    Result<HttpResponse> send(const HttpRequest& request,
                              std::size_t max_body = std::size_t{64} << 20) const;

    // The same, streaming the body into sink instead of keeping it.
    Result<HttpResponse> send(const HttpRequest& request, const HttpBodySink& sink) const;
    Result<HttpResponse> send(const HttpRequest& request, HttpStream& stream) const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<const Shared> shared_;
};

}  // namespace quarrydon
