// One set of typed actions for both front ends. A front end builds an Action (the window from its
// fields, the page server from a request's name and body), locks the state, and calls dispatch;
// the answer is a StatusReply or one message, which dispatch has also made the notice.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quarrydon {

struct LauncherState;

// Which action; the page's names for them are web/action_names.hpp's.
enum class LauncherAction { status, login, register_account, password, play, logout, close };

// A field the sender left out, or sent as anything but a string, is absent: the action refuses
// it with the field's own message, after the guards that come before it.
struct Credentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct StatusAction {};
struct LoginAction {
    Credentials credentials;
};
struct RegisterAction {
    Credentials credentials;
};
struct PasswordAction {
    std::optional<std::string> current;
    std::optional<std::string> password;  // the new one
};
struct PlayAction {};
struct LogoutAction {};
struct CloseAction {};

// An action with its input. A new action is a new alternative here, and every visit over it
// (dispatch, the page's names) fails to compile until it handles it.
using Action = std::variant<StatusAction, LoginAction, RegisterAction, PasswordAction, PlayAction,
                            LogoutAction, CloseAction>;

LauncherAction action_kind(const Action& action);

// What every successful action answers with.
struct StatusReply {
    std::string backend;
    std::string mode;  // "Local play" or "Online play"
    std::string notice;
    std::string pilot;  // empty when signed out
    bool running = false;
    bool signed_in = false;

    // {"backend":..,"mode":..,"notice":..,"pilot":..,"running":..,"signed_in":..}
    Json to_json() const;
};

StatusReply status_reply(const LauncherState& state);

// Runs one action on the locked state. The game-exit check runs first; then the action's guards in
// order, and the first that fails is the result with the state unchanged but for the notice: a
// failure's message is the notice every front end shows next.
Result<StatusReply> dispatch(LauncherState& state, Action action);

// The answer to a request that names no action: the game-exit check runs as for any action, then
// "Unknown launcher action" fails the request and becomes the notice.
Result<StatusReply> dispatch_unknown(LauncherState& state);

}  // namespace quarrydon
