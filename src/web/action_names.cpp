/*
 * Maps a request's path and JSON body to a typed Action, and a LauncherAction back to its path.
 * Both lookups scan one table, so they cannot disagree. The path is resolved first, and the body
 * is looked at only for a known name. Missing fields are passed on as empty optionals, not refused
 * here.
 */
#include "web/action_names.hpp"

#include <array>
#include <string>
#include <utility>

#include "platform/json_full.hpp"

namespace quarrydon {
namespace {

// The count must match the rows: a larger one would add pairs with an empty name, which an empty
// path would then match.
constexpr std::array<std::pair<LauncherAction, std::string_view>, 7> k_names = {{
    {LauncherAction::status, "/status"},
    {LauncherAction::login, "/login"},
    {LauncherAction::register_account, "/register"},
    {LauncherAction::password, "/password"},
    {LauncherAction::play, "/play"},
    {LauncherAction::logout, "/logout"},
    {LauncherAction::close, "/close"},
}};

// The string member key of body, or nothing when body is no object or the member no string.
std::optional<std::string> string_field(const Json& body, std::string_view key) {
    const Json* value = find_member(body, {key});
    // {"username": 5} gives the same result as no username at all.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Credentials credentials(const Json& body) {
    return {string_field(body, "username"), string_field(body, "password")};
}

}  // namespace

std::optional<LauncherAction> parse_action(std::string_view name) {
    for (const auto& [action, action_text] : k_names)
        if (name == action_text) return action;
    return std::nullopt;
}

std::string_view action_name(LauncherAction action) {
    for (const auto& [known, text] : k_names)
        if (known == action) return text;
    // Reached only by a value without a row in k_names.
    return {};
}

Action action_from_body(LauncherAction action, const Json& body) {
    // Without a default label, compilers can warn when a new enumerator has no case; unhandled, it
    // would become a StatusAction.
    switch (action) {
    case LauncherAction::status:
        return StatusAction{};
    case LauncherAction::login:
        return LoginAction{credentials(body)};
    case LauncherAction::register_account:
        return RegisterAction{credentials(body)};
    case LauncherAction::password:
        return PasswordAction{string_field(body, "current"), string_field(body, "password")};
    case LauncherAction::play:
        return PlayAction{};
    case LauncherAction::logout:
        return LogoutAction{};
    case LauncherAction::close:
        return CloseAction{};
    }
    return StatusAction{};  // not reached: every action is handled above
}

std::optional<Action> action_from_request(std::string_view name, const Json& body) {
    const auto action = parse_action(name);
    if (!action) return std::nullopt;
    return action_from_body(*action, body);
}

}  // namespace quarrydon
