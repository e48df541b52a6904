// The page's names for the launcher's actions: a request's path names the action, its JSON body
// holds the action's fields. Only the page server reads these names; the window builds actions
// directly.
#pragma once

#include <optional>
#include <string_view>

#include "core/dispatch.hpp"
#include "platform/json.hpp"

namespace quarrydon {

// Exact, case-sensitive names: "/status", "/login", "/register", "/password", "/play", "/logout",
// "/close". Anything else (a query, a trailing "/", other letter case) is no action.
std::optional<LauncherAction> parse_action(std::string_view name);

// The name parse_action takes for the action.
std::string_view action_name(LauncherAction action);

// The action with its fields read from body by key; a body that is not an object has none.
Action action_from_body(LauncherAction action, const Json& body);

// Both steps for a request: nothing when the name is no action.
std::optional<Action> action_from_request(std::string_view name, const Json& body);

}  // namespace quarrydon
