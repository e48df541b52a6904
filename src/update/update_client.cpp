#include "update/update_client.hpp"

#include "config/backend_url.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quarrydon {

using namespace std::chrono_literals;

namespace {

// Whether the answer names a next hop, as libcurl's redirect address would.
bool has_location(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers)
        if (equal_ignoring_ascii_case(name, "Location") && !value.empty()) return true;
    return false;
}

}  // namespace

Result<void> check_update_redirect(const std::string& target, int visited) {
    auto refused = [] { return fail("Unsafe update redirect"); };
    if (visited > 4) return refused();
    // Judged on the parsed URL, the one libcurl will be given, never on the text's prefix.
    auto url = parse_url(target);
    if (!url) return refused();
    const bool secure = url->protocol == "https:";
    const bool loopback_http = url->protocol == "http:" && is_loopback_host(*url);
    if (!secure && !loopback_http) return refused();
    if (!url->username.empty() || !url->password.empty()) return refused();
    return {};
}

Result<UpdateClient> UpdateClient::create(std::optional<HttpClientOptions> options) {
    HttpClientOptions chosen;
    // A large release on a slow line may take hours, so nothing bounds a request as a whole. A
    // server that only trickles would hold "/play", and the launcher with it, for as long: a line
    // that stays below 1 KiB/s for two minutes is given up. A working line, however slow (tens of
    // KiB/s), stays well above that; one that stalls for a moment catches up within the window.
    // The floor ends silence too, well before the 1800 s without a byte that stay the outer bound.
    chosen.total_limit = std::nullopt;
    chosen.stall_limit = 1800s;
    chosen.speed_floor = SpeedFloor{1024, 120s};
    chosen.connect_limit = 15s;
    // A launcher closed by a signal gives up its update at once, stalled or not. (Only the
    // update's requests: the local service's stop request must still go out after the signal.)
    chosen.abort = &shutdown_flag();
    if (options) chosen = std::move(*options);
    auto client = HttpClient::create(std::move(chosen));
    if (!client) return std::unexpected(client.error());
    return UpdateClient(std::move(*client));
}

Result<UpdateResponse> UpdateClient::get(const std::string& url, const HttpBodySink& sink) const {
    std::string address = url;
    for (int visited = 1;; ++visited) {
        HttpStream stream;
        // Only the final answer's body matters; the body of a redirect that is followed, or of an
        // error page, is never read. A 3xx without a target is an answer like any other.
        stream.wants_body = [](long status, const HttpHeaders& headers) {
            if (status >= 400 && status <= 599) return false;
            return !(status >= 300 && status <= 399 && has_location(headers));
        };
        stream.sink = sink;
        HttpRequest request;
        request.url = address;
        auto response = client_.send(request, stream);
        if (!response) {
            if (response.error().kind == FailureKind::no_answer)
                return std::unexpected(response.error());
            return UpdateResponse{0, response.error()};
        }
        if (response->status >= 300 && response->status <= 399 && !response->redirect_url.empty()) {
            if (auto allowed = check_update_redirect(response->redirect_url, visited); !allowed)
                return std::unexpected(allowed.error());
            address = response->redirect_url;
            continue;
        }
        return UpdateResponse{response->status, std::nullopt};
    }
}

}  // namespace quarrydon
