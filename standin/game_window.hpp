// The game's window, when there is a display: the pilot's name, the backend, the seconds left of
// the demo and a "Leave" button. Leaving, or the window manager's close, ends the game.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

namespace tarnovexilium {

struct GameWindowInfo {
    std::string pilot;
    std::string backend;  // as the log shows it
};

struct WindowOutcome {
    enum class Kind { no_window, demo_over, left, signal } kind = Kind::no_window;
    int signal = 0;      // with Kind::signal: SIGINT or SIGTERM
    std::string reason;  // with Kind::no_window: why there is none
};

// Opens the window on DISPLAY and runs it until the demo is over, the player leaves (the button
// or the window manager's close), or one of close_signals (blocked by the caller) arrives.
// Without a display, or when the window cannot be opened, returns at once with no_window.
WindowOutcome run_game_window(const GameWindowInfo& info, std::chrono::seconds demo,
                              const sigset_t& close_signals);

}  // namespace tarnovexilium
