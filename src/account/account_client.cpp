#include "account/account_client.hpp"

#include <chrono>
#include <string>

#include "platform/json_full.hpp"

namespace quarrydon {
namespace {

// Account answers are small; a body past this is not one, and holding it would only cost memory.
constexpr std::size_t k_max_answer_size = std::size_t{4} << 20;

// What a sign-in or account creation must answer for the launcher to use the account.
Result<SignedIn> read_signed_in(const Json& answer) {
    // An account the service has not fully registered cannot use the launcher.
    const Json* registered = find_member(answer, {"social", "me", "registered"});
    if (registered == nullptr || *registered != Json(true))
        return fail("A registered account is required.");
    // A missing or empty session: an empty one would read as "signed out".
    const Json* session = find_member(answer, {"session_token"});
    if (session == nullptr || !session->is_string() ||
        session->get_ref<const std::string&>().empty())
        return fail("Missing session");

    SignedIn signed_in{session->get<std::string>(), std::nullopt};
    if (const Json* name = find_member(answer, {"social", "me", "name"});
        name != nullptr && name->is_string())
        signed_in.pilot = name->get<std::string>();
    return signed_in;
}

}  // namespace

struct AccountClient::Call {
    std::string_view path;     // appended to the backend URL
    std::optional<Json> body;  // POST with it as compact JSON; GET without
    // Everywhere but sign-in and account creation a 401 is how the service ends a session.
    bool session_ends_on_401 = true;
    bool sends_registration = false;  // the registration token, when there is one
};

HttpClientOptions AccountClient::http_options() {
    HttpClientOptions options;
    options.total_limit = std::chrono::seconds(10);
    options.keep_connections = true;
    return options;
}

Result<Json> AccountClient::request(const Call& call) const {
    if (session.service_alive && !session.service_alive())
        return fail("Cannot reach the account service. Please retry.", FailureKind::no_answer);

    HttpRequest request;
    request.url = session.backend_url + std::string(call.path);
    if (call.body) {
        request.method = "POST";
        request.body = to_json_text(*call.body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    if (call.sends_registration && !session.registration_token.empty())
        request.headers.emplace_back("X-Local-Registration", session.registration_token);
    request.headers.emplace_back("Authorization", "Bearer " + session.session_token);

    // A 401 that ends the session is decided on the status alone: the body of such an answer is
    // never waited for.
    std::string answer;
    HttpStream stream;
    stream.wants_body = [&](long status, const HttpHeaders&) {
        return status != 401 || !call.session_ends_on_401;
    };
    stream.sink = [&](std::string_view chunk) -> Result<void> {
        if (answer.size() + chunk.size() > k_max_answer_size) return fail("answer too large");
        answer.append(chunk);
        return {};
    };
    auto response = http_client_.send(request, stream);
    if (!response) {
        // An answer came but its body was too large, cut short or too slow: not an answer the
        // launcher can read. No answer at all: the service cannot be reached.
        if (response.error().kind == FailureKind::no_answer)
            return fail("Cannot reach the account service. Please retry.", FailureKind::no_answer);
        return fail("Invalid account service response");
    }
    if (response->status == 401 && call.session_ends_on_401)
        return fail("Session expired. Please sign in.", FailureKind::session_expired);

    auto value = parse_json(answer);
    if (!value) return fail("Invalid account service response");
    if (response->status >= 200 && response->status <= 299) return std::move(*value);

    if (const Json* error = find_member(*value, {"error"}); error != nullptr && error->is_string())
        return fail(error->get<std::string>());
    return fail("Account request failed");
}

Result<SignedIn> AccountClient::enter(const Call& call) const {
    auto answer = request(call);
    if (!answer) return std::unexpected(answer.error());
    return read_signed_in(*answer);
}

Result<SignedIn> AccountClient::sign_in(const std::string& username, const std::string& password) {
    // For sign-in a 401 is an ordinary refusal with its own message.
    return enter({.path = "/v1/auth/login",
                  .body = Json{{"username", username}, {"password", password}},
                  .session_ends_on_401 = false,
                  .sends_registration = false});
}

Result<SignedIn> AccountClient::create_account(const std::string& username,
                                               const std::string& password) {
    return enter({.path = "/v1/auth/register",
                  .body = Json{{"username", username}, {"password", password}},
                  .session_ends_on_401 = false,
                  .sends_registration = true});
}

Result<std::string> AccountClient::change_password(const std::string& current,
                                                   const std::string& password) {
    auto answer = request({.path = "/v1/auth/password",
                           .body = Json{{"current", current}, {"password", password}},
                           .session_ends_on_401 = true,
                           .sends_registration = false});
    if (!answer) return std::unexpected(answer.error());
    const Json* session_token = find_member(*answer, {"session_token"});
    if (session_token == nullptr || !session_token->is_string() ||
        session_token->get_ref<const std::string&>().empty())
        return fail("Missing replacement session");
    return session_token->get<std::string>();
}

Result<void> AccountClient::sign_out() {
    auto answer = request({.path = "/v1/auth/logout",
                           .body = Json::object(),
                           .session_ends_on_401 = true,
                           .sends_registration = false});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

Result<void> AccountClient::confirm_session() {
    // Only the status matters: a success proves the session; the answer's value is not used.
    auto answer = request({.path = "/v1/hangar",
                           .body = std::nullopt,
                           .session_ends_on_401 = true,
                           .sends_registration = false});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

void AccountClient::stop_local_service(const std::string& shutdown_token) {
    // Only a service known to run gets a stop request: once it has ended, its shutdown token
    // would go to whoever listens at its address now.
    if (!session.service_alive || !session.service_alive()) return;
    HttpRequest stop;
    stop.method = "POST";
    stop.url = session.backend_url + "/v1/local/shutdown";
    stop.headers = {{"Authorization", "Bearer " + shutdown_token},
                    {"Content-Type", "application/json"}};
    stop.body = "{}";
    // The answer does not matter; the caller's kill is the backstop.
    (void)http_client_.send(stop);
}

}  // namespace quarrydon
