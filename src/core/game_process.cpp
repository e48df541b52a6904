#include "core/game_process.hpp"

#include "account/account_client.hpp"
#include "core/launcher_state.hpp"

namespace quarrydon {
namespace {

// Updating the installed game and starting it; this build cannot start the game yet.
Result<void> update_and_start_game(LauncherState&) {
    return fail("Starting the game is not available in this build.");
}

}  // namespace

Result<void> check_game_exit(LauncherState& state) {
    if (!state.game) return {};
    auto status = state.game->child.try_wait();
    if (!status) return std::unexpected(status.error());
    if (!status->has_value()) return {};
    const bool clean = (*status)->success();
    state.game.reset();
    state.notice = clean ? "Game closed. Ready to play."
                         : "Game exited with an error. Check game.log in your user data folder "
                           "for a crash report.";
    return {};
}

Result<void> launch_game(LauncherState& state) {
    auto hangar = AccountClient::request(state, "/v1/hangar", std::nullopt);
    if (!hangar) {
        if (hangar.error().message == "Session expired. Please sign in.") {
            state.session_token.clear();
            state.pilot.clear();
        }
        return std::unexpected(hangar.error());
    }
    return update_and_start_game(state);
}

}  // namespace quarrydon
