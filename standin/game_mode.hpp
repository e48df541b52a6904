// Game mode: what the launcher starts for "/play". Reads the session token from the first line of
// standard input, confirms it with GET <backend>/v1/hangar, then "plays" for a demo length and
// ends. Every run appends one line to game.log in the user data folder ($XDG_STATE_HOME/quarrydon,
// else $HOME/.local/state/quarrydon): when it started, the backend, the asset root and how it
// ended. The token is never written anywhere.
//
// Environment: BEVY_ASSET_ROOT (required, an existing folder, set by the launcher);
// TARNOVEXILIUM_DEMO_SECONDS (how long to run, default 30, 0 ends at once);
// TARNOVEXILIUM_EXIT_STATUS (the status after the demo, default 0).
//
// Exit status: the chosen status when the demo ends; 0 on SIGTERM or SIGINT; 2 for unusable
// settings in those two variables; 3 when the session is refused or cannot be checked; 4 when
// BEVY_ASSET_ROOT is missing.
#pragma once

#include "command_line.hpp"

namespace tarnovexilium {

int run_game(const GameOptions& options);

// For a game-mode command line that cannot be run: the reason goes to game.log too, since the
// launcher sends the game's own output nowhere.
void log_refused_command_line(std::string_view why);

}  // namespace tarnovexilium
