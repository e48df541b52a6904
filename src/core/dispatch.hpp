// One set of named actions for both front ends. A front end turns a click into an action name and
// a JSON body, locks the state, and calls dispatch; the answer is a StatusReply or one message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quarrydon {

struct LauncherState;

enum class LauncherAction { status, login, register_account, password, play, logout, close };

// Exact, case-sensitive names: "/status", "/login", "/register", "/password", "/play", "/logout",
// "/close". Anything else (a query, a trailing "/", other letter case) is no action.
std::optional<LauncherAction> parse_action(std::string_view name);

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

// Runs one action on the locked state. The game-exit check runs first, whatever the name; then the
// action's guards in order, and the first that fails is the result with the state unchanged.
// Fields of body are read by key; a body that is not an object has none.
Result<StatusReply> dispatch(LauncherState& state, std::string_view action, Json body);

}  // namespace quarrydon
