// The HTTP client of one updater run, shared by the manifest request and the archive download:
// 15 s to connect; no limit on a whole request, but one that stays below 1 KiB/s for 2 minutes
// (silent or trickling) fails as timed out; GET only; and redirects decided hop by hop: at most
// four are followed, each to https, or to http on a loopback host, never with a user name or
// password, whatever page the redirect carries.
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace quarrydon {

struct UpdateResponse {
    long status = 0;
    // Set when the answer came but its body could not be read to the end: `body_failed` with
    // libcurl's text, or `body_refused` with the sink's own failure. The bodies of 3xx and 400-599
    // answers are not read.
    std::optional<LauncherError> body_failure;
};

class UpdateClient {
public:
    // options: tests shorten the limits and trust their own certificate authority; the launcher
    // passes nothing and gets the fixed limits, the built-in roots, and requests that end when a
    // shutdown signal arrives.
    static Result<UpdateClient> create(std::optional<HttpClientOptions> options = std::nullopt);

    // GET url, following redirects by the update rule, the final body streamed into sink. A
    // failure means no final answer arrived: no connection, TLS, time limit, or a refused
    // redirect ("Unsafe update redirect").
    Result<UpdateResponse> get(const std::string& url, const HttpBodySink& sink) const;

private:
    explicit UpdateClient(HttpClient client) : client_(std::move(client)) {}
    HttpClient client_;
};

// The redirect rule on its own: fails with "Unsafe update redirect" when the hop to target is
// refused after `visited` addresses (the first one counts).
Result<void> check_update_redirect(const std::string& target, int visited);

}  // namespace quarrydon
