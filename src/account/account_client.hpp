// The launcher's only caller of the account service. One JSON request per call, with the session
// as a bearer credential; every outcome becomes the answer's JSON value or one short message the
// player can read. What an answer means is the caller's business.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quarrydon {

// What the client needs to speak for the player: where the service is, the player's session, and
// in local play the token that allows creating an account.
struct AccountSession {
    explicit AccountSession(HttpClient client) : http_client(std::move(client)) {}

    std::string backend_url;         // accepted by validate_backend_url; never changes later
    std::string registration_token;  // local play only
    std::string session_token;       // empty means signed out
    HttpClient http_client;
    // Local play: the service's process. Once it has ended, nothing more is sent to its address,
    // where any other program of any user may be listening by now.
    pid_t service_process = 0;
};

class AccountClient {
public:
    // What the account session's HTTP client is made with: 10 s for each request as a whole, and
    // the connection to the service kept between requests, so a sign-in, Play and sign-out cost
    // one TLS handshake instead of three.
    static HttpClientOptions http_options();

    // GET when body is absent, otherwise POST with the body as compact JSON. The call takes at
    // most the session's HTTP client limit (10 s) plus parsing. A 401 on any path but sign-in and
    // account creation fails with kind `session_expired`.
    static Result<Json> request(const AccountSession& session, std::string_view path,
                                const std::optional<Json>& body);
};

}  // namespace quarrydon
