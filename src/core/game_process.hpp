// Starting the game for "/play" and noticing that it has ended. No thread watches the game: every
// action first asks, without waiting, whether it is still running.
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace quarrydon {

struct LauncherState;

// When the game has ended: reap it, forget it and set the closing notice. Fails only when its
// status cannot be queried, with the system's text; the record then stays as it was.
Result<void> check_game_exit(LauncherState& state);

// Writes the session line to the game's standard input and closes it. When the write fails (the
// game closed its input or died), the game is killed and reaped and the write's error returned.
Result<ChildProcess> hand_over_session(ChildProcess game, std::string_view session_token);

// "/play" after its guards: confirm the session with the account service, then start the game.
Result<void> launch_game(LauncherState& state);

}  // namespace quarrydon
