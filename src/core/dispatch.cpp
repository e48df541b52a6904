/*
 * Runs launcher actions against the shared state and turns each outcome into a status reply or an
 * error. dispatch first lets check_game_exit update the record of the game, so the guards see a
 * game that has just ended as gone; run_action then picks the handler for the action's type, and
 * answer builds the reply or keeps the failure's message as the notice. Signing in and changing
 * the password touch the session only once the account service has succeeded. Nothing here takes
 * the lock, so the caller must hold it throughout.
 */
#include "core/dispatch.hpp"

#include "account/account_service.hpp"
#include "core/game_process.hpp"
#include "core/launcher_state.hpp"
#include "platform/json_full.hpp"

namespace quarrydon {
namespace {

// Gathers the call operators of several lambdas into one overload set, so std::visit picks the
// handler by the alternative's type. Without the using line, the operators inherited from
// different bases would be ambiguous.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

enum class Entry { sign_in, create_account };

// Signing in while signed in replaces the session; the old one is not signed out.
Result<void> sign_in(LauncherState& state, Entry entry, const Credentials& input) {
    if (state.running()) return fail("Close the game before changing accounts.");
    // An empty string counts as present and goes on to the account service; with both fields
    // absent the answer is "Username required".
    const auto& [username, password] = input;
    if (!username) return fail("Username required");
    if (!password) return fail("Password required");

    auto signed_in = entry == Entry::sign_in
                         ? state.account->sign_in(*username, *password)
                         : state.account->create_account(*username, *password);
    if (!signed_in) return std::unexpected(signed_in.error());

    // Nothing is stored before this point, so a refused attempt while signed in keeps the old
    // session and pilot.
    state.account->session.session_token = std::move(signed_in->session_token);
    // When the service names no pilot, the username as entered stands in.
    state.pilot = signed_in->pilot ? std::move(*signed_in->pilot) : *username;
    state.notice = "Ready to play.";
    return {};
}

Result<void> change_password(LauncherState& state, const PasswordAction& input) {
    if (state.running()) return fail("Close the game before changing your password.");
    if (!state.signed_in()) return fail("Sign in first.");
    const auto& [current, password] = input;
    if (!current) return fail("Current password required");
    if (!password) return fail("New password required");

    // The session stays as it was on any failure, an ended session included.
    auto replacement = state.account->change_password(*current, *password);
    if (!replacement) return std::unexpected(replacement.error());

    // The service answers with a new token, which takes the place of the one held; the pilot
    // stays.
    state.account->session.session_token = std::move(*replacement);
    state.notice = "Password changed.";
    return {};
}

Result<void> sign_out(LauncherState& state) {
    if (state.running()) return fail("Close the game before signing out.");
    if (state.signed_in()) {
        // Any other failure returns with token and pilot still in place, so the player remains
        // signed in and can try again.
        auto signed_out = state.account->sign_out();
        // A session the service has already ended is as good as signed out.
        if (!signed_out && signed_out.error().kind != FailureKind::session_expired)
            return signed_out;
    }
    // The empty token is what makes signed_in() false. Signing out when already signed out skips
    // the service and still succeeds.
    state.account->session.session_token.clear();
    state.pilot.clear();
    state.notice = "Signed out.";
    return {};
}

Result<void> play(LauncherState& state) {
    if (state.running()) return fail("The game is already running.");
    if (!state.signed_in()) return fail("Sign in to play.");
    // A failure here can change more than the notice: if the service reports the session expired,
    // launch_game clears token and pilot.
    return launch_game(state);
}

Result<void> close(LauncherState& state) {
    if (state.running()) return fail("Close the game before closing the launcher.");
    // Only raises the flag; the request is still answered with an ordinary status reply.
    state.close_requested = true;
    return {};
}

Result<void> run_action(LauncherState& state, const Action& action) {
    return std::visit(
        Overloaded{
            [](const StatusAction&) -> Result<void> { return {}; },
            [&](const LoginAction& login) {
                return sign_in(state, Entry::sign_in, login.credentials);
            },
            [&](const RegisterAction& registration) {
                return sign_in(state, Entry::create_account, registration.credentials);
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
    reply.backend = state.account->session.backend_url;
    reply.mode = state.local_backend ? "Local play" : "Online play";
    reply.notice = state.notice;
    reply.pilot = state.pilot;
    reply.running = state.running();
    reply.signed_in = state.signed_in();
    return reply;
}

Result<StatusReply> dispatch(LauncherState& state, Action action) {
    // If the game's status cannot be queried, the action is not run, since its guards would rest
    // on a stale record. After an exit, a status action returns the closing notice, while a
    // successful sign-in replaces it with its own.
    if (auto checked = check_game_exit(state); !checked) return answer(state, checked);
    return answer(state, run_action(state, action));
}

Result<StatusReply> dispatch_unknown(LauncherState& state) {
    if (auto checked = check_game_exit(state); !checked) return answer(state, checked);
    return answer(state, fail("Unknown launcher action"));
}

}  // namespace quarrydon
