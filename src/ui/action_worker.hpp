// Actions from the window run one at a time on a worker thread, which holds the state lock for the
// whole dispatch and hands the reply back through a one-shot channel. The window never waits for a
// running action: it joins the worker once the result is in (the worker then has only the lock to
// let go of), or when the window record goes, by which time a shutdown has ended any update.
#pragma once

#include "core/dispatch.hpp"
#include "ui/launcher_window.hpp"

namespace quarrydon {

// Starts the action on a worker, or drops it when one is already pending.
void start_action(LauncherWindow& window, Action action);

// Takes a finished action's result, if one has arrived; sets close_now after a successful close.
void receive_result(LauncherWindow& window, WindowClock::time_point now);

// While the game runs, refreshes the status 2 seconds after the previous result.
void poll_status(LauncherWindow& window, WindowClock::time_point now);

}  // namespace quarrydon
