#include "core/dispatch.hpp"

#include "account/account_client.hpp"
#include "core/game_process.hpp"
#include "core/launcher_state.hpp"

namespace quarrydon {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

Result<void> sign_in(LauncherState& state, std::string_view path, const Credentials& input) {
    if (state.running()) return fail("Close the game before changing accounts.");
    const auto& [username, password] = input;
    if (!username) return fail("Username required");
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

Result<void> change_password(LauncherState& state, const PasswordAction& input) {
    if (state.running()) return fail("Close the game before changing your password.");
    if (!state.signed_in()) return fail("Sign in first.");
    const auto& [current, password] = input;
    if (!current) return fail("Current password required");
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

Result<void> run_action(LauncherState& state, const Action& action) {
    return std::visit(
        Overloaded{
            [](const StatusAction&) -> Result<void> { return {}; },
            [&](const LoginAction& login) {
                return sign_in(state, "/v1/auth/login", login.credentials);
            },
            [&](const RegisterAction& registration) {
                return sign_in(state, "/v1/auth/register", registration.credentials);
            },
            [&](const PasswordAction& change) { return change_password(state, change); },
            [&](const PlayAction&) { return play(state); },
            [&](const LogoutAction&) { return sign_out(state); },
            [&](const CloseAction&) { return close(state); },
        },
        action);
}

// The one place where a failed action's message becomes the notice, for both front ends.
Result<StatusReply> answer(LauncherState& state, Result<void> done) {
    if (!done) {
        state.notice = done.error().message;
        return std::unexpected(done.error());
    }
    return status_reply(state);
}

}  // namespace

LauncherAction action_kind(const Action& action) {
    return std::visit(Overloaded{
                          [](const StatusAction&) { return LauncherAction::status; },
                          [](const LoginAction&) { return LauncherAction::login; },
                          [](const RegisterAction&) { return LauncherAction::register_account; },
                          [](const PasswordAction&) { return LauncherAction::password; },
                          [](const PlayAction&) { return LauncherAction::play; },
                          [](const LogoutAction&) { return LauncherAction::logout; },
                          [](const CloseAction&) { return LauncherAction::close; },
                      },
                      action);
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

Result<StatusReply> dispatch(LauncherState& state, Action action) {
    if (auto checked = check_game_exit(state); !checked) return answer(state, checked);
    return answer(state, run_action(state, action));
}

Result<StatusReply> dispatch_unknown(LauncherState& state) {
    if (auto checked = check_game_exit(state); !checked) return answer(state, checked);
    return answer(state, fail("Unknown launcher action"));
}

}  // namespace quarrydon
