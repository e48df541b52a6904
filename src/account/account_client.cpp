#include "account/account_client.hpp"

#include <chrono>
#include <string>

#include "platform/json_full.hpp"
#include "platform/process.hpp"

namespace quarrydon {
namespace {

// Account answers are small; a body past this is not one, and holding it would only cost memory.
constexpr std::size_t k_max_answer_size = std::size_t{4} << 20;

}  // namespace

HttpClientOptions AccountClient::http_options() {
    HttpClientOptions options;
    options.total_limit = std::chrono::seconds(10);
    options.keep_connections = true;
    return options;
}

Result<Json> AccountClient::request(const AccountSession& session, std::string_view path,
                                    const std::optional<Json>& body) {
    if (session.service_process > 0 && child_has_ended(session.service_process))
        return fail("Cannot reach the account service. Please retry.", FailureKind::no_answer);

    HttpRequest request;
    request.url = session.backend_url + std::string(path);
    if (body) {
        request.method = "POST";
        request.body = to_json_text(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    if (path == "/v1/auth/register" && !session.registration_token.empty())
        request.headers.emplace_back("X-Local-Registration", session.registration_token);
    request.headers.emplace_back("Authorization", "Bearer " + session.session_token);

    // For sign-in and account creation a 401 is an ordinary refusal with its own message;
    // everywhere else it is how the service ends a session, decided on the status alone: the
    // body of such an answer is never waited for.
    const bool session_path = path != "/v1/auth/login" && path != "/v1/auth/register";
    std::string answer;
    HttpStream stream;
    stream.wants_body = [&](long status, const HttpHeaders&) {
        return status != 401 || !session_path;
    };
    stream.sink = [&](std::string_view chunk) -> Result<void> {
        if (answer.size() + chunk.size() > k_max_answer_size) return fail("answer too large");
        answer.append(chunk);
        return {};
    };
    auto response = session.http_client.send(request, stream);
    if (!response) {
        // An answer came but its body was too large, cut short or too slow: not an answer the
        // launcher can read. No answer at all: the service cannot be reached.
        if (response.error().kind == FailureKind::no_answer)
            return fail("Cannot reach the account service. Please retry.");
        return fail("Invalid account service response");
    }
    if (response->status == 401 && session_path)
        return fail("Session expired. Please sign in.", FailureKind::session_expired);

    auto value = parse_json(answer);
    if (!value) return fail("Invalid account service response");
    if (response->status >= 200 && response->status <= 299) return std::move(*value);

    if (const Json* error = find_member(*value, {"error"}); error != nullptr && error->is_string())
        return fail(error->get<std::string>());
    return fail("Account request failed");
}

}  // namespace quarrydon
