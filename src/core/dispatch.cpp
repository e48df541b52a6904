#include "core/dispatch.hpp"

#include "account/account_client.hpp"
#include "core/game_process.hpp"
#include "core/launcher_state.hpp"
#include "platform/json_full.hpp"

namespace quarrydon {
namespace {

// The string member key of body, or nothing when body is no object or the member no string.
std::optional<std::string> string_field(const Json& body, std::string_view key) {
    const Json* value = find_member(body, {key});
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<void> sign_in(LauncherState& state, std::string_view path, const Json& body) {
    if (state.running()) return fail("Close the game before changing accounts.");
    auto username = string_field(body, "username");
    if (!username) return fail("Username required");
    auto password = string_field(body, "password");
    if (!password) return fail("Password required");

    auto answer = AccountClient::request(state.account, path,
                                         Json{{"username", *username}, {"password", *password}});
    if (!answer) return std::unexpected(answer.error());

    // An account the service has not fully registered cannot use the launcher.
    const Json* registered = find_member(*answer, {"social", "me", "registered"});
    if (registered == nullptr || *registered != Json(true))
        return fail("A registered account is required.");
    // A missing or empty session: an empty one would read as "signed out".
    const Json* session = find_member(*answer, {"session_token"});
    if (session == nullptr || !session->is_string() ||
        session->get_ref<const std::string&>().empty())
        return fail("Missing session");

    state.account.session_token = session->get<std::string>();
    const Json* name = find_member(*answer, {"social", "me", "name"});
    state.pilot = name != nullptr && name->is_string() ? name->get<std::string>() : *username;
    state.notice = "Ready to play.";
    return {};
}

Result<void> change_password(LauncherState& state, const Json& body) {
    if (state.running()) return fail("Close the game before changing your password.");
    if (!state.signed_in()) return fail("Sign in first.");
    auto current = string_field(body, "current");
    if (!current) return fail("Current password required");
    auto password = string_field(body, "password");
    if (!password) return fail("New password required");

    auto answer = AccountClient::request(state.account, "/v1/auth/password",
                                         Json{{"current", *current}, {"password", *password}});
    if (!answer) return std::unexpected(answer.error());
    const Json* session = find_member(*answer, {"session_token"});
    if (session == nullptr || !session->is_string() ||
        session->get_ref<const std::string&>().empty())
        return fail("Missing replacement session");

    state.account.session_token = session->get<std::string>();
    state.notice = "Password changed.";
    return {};
}

Result<void> sign_out(LauncherState& state) {
    if (state.running()) return fail("Close the game before signing out.");
    if (state.signed_in()) {
        auto answer = AccountClient::request(state.account, "/v1/auth/logout", Json::object());
        // A session the service has already ended is as good as signed out.
        if (!answer && answer.error().kind != FailureKind::session_expired)
            return std::unexpected(answer.error());
    }
    state.account.session_token.clear();
    state.pilot.clear();
    state.notice = "Signed out.";
    return {};
}

Result<void> play(LauncherState& state) {
    if (state.running()) return fail("The game is already running.");
    if (!state.signed_in()) return fail("Sign in to play.");
    return launch_game(state);
}

Result<void> close(LauncherState& state) {
    if (state.running()) return fail("Close the game before closing the launcher.");
    state.close_requested = true;
    return {};
}

Result<void> run_action(LauncherState& state, LauncherAction action, const Json& body) {
    switch (action) {
    case LauncherAction::status:
        return {};
    case LauncherAction::login:
        return sign_in(state, "/v1/auth/login", body);
    case LauncherAction::register_account:
        return sign_in(state, "/v1/auth/register", body);
    case LauncherAction::password:
        return change_password(state, body);
    case LauncherAction::play:
        return play(state);
    case LauncherAction::logout:
        return sign_out(state);
    case LauncherAction::close:
        return close(state);
    }
    return fail("Unknown launcher action");
}

}  // namespace

std::optional<LauncherAction> parse_action(std::string_view name) {
    if (name == "/status") return LauncherAction::status;
    if (name == "/login") return LauncherAction::login;
    if (name == "/register") return LauncherAction::register_account;
    if (name == "/password") return LauncherAction::password;
    if (name == "/play") return LauncherAction::play;
    if (name == "/logout") return LauncherAction::logout;
    if (name == "/close") return LauncherAction::close;
    return std::nullopt;
}

Json StatusReply::to_json() const {
    return Json{{"backend", backend}, {"mode", mode},       {"notice", notice},
                {"pilot", pilot},     {"running", running}, {"signed_in", signed_in}};
}

StatusReply status_reply(const LauncherState& state) {
    StatusReply reply;
    reply.backend = state.account.backend_url;
    reply.mode = state.local_backend ? "Local play" : "Online play";
    reply.notice = state.notice;
    reply.pilot = state.pilot;
    reply.running = state.running();
    reply.signed_in = state.signed_in();
    return reply;
}

Result<StatusReply> dispatch(LauncherState& state, std::string_view action, Json body) {
    if (auto checked = check_game_exit(state); !checked) return std::unexpected(checked.error());
    const auto parsed = parse_action(action);
    if (!parsed) return fail("Unknown launcher action");
    if (auto done = run_action(state, *parsed, body); !done) return std::unexpected(done.error());
    return status_reply(state);
}

}  // namespace quarrydon
