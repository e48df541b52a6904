// The signals that end the launcher as its own close does: SIGTERM (the desktop logging out),
// SIGHUP (the terminal closing) and SIGINT (Ctrl+C). The handler only raises a flag and wakes the
// one descriptor a waiting loop has registered; the front ends notice and close, and main stops
// the local service as after "/close". Also puts right the signal state the launcher may have
// inherited from a careless parent, on which reaping its children depends.
#pragma once

#include <atomic>

namespace quarrydon {

// First thing in main, before any thread exists. SIGCHLD goes back to its default: while it is
// ignored (some session managers and shells start programs that way) the kernel reaps our children
// by itself, every wait for the game fails with "No child processes", and a process number we
// still hold may already be someone else's. And no signal stays blocked, or our handlers would
// never run.
void reset_inherited_signal_state();

// Handles SIGTERM, and SIGHUP and SIGINT unless whoever started us ignores them (nohup, a
// background job of a shell without job control): that choice stands, and passes on to the
// local service as before.
void install_shutdown_handlers();

// True once one of those signals has arrived; never cleared.
bool shutdown_requested();

// The same flag, for long work that looks at it to end early (a transfer, an extraction).
const std::atomic<bool>& shutdown_flag();

// While it lives, a shutdown signal also adds 1 to this eventfd, so a loop that polls it wakes at
// once instead of on its next timer. One registration at a time: the launcher runs one front end.
class ShutdownWake {
public:
    explicit ShutdownWake(int eventfd);
    // Once it returns, no handler touches the descriptor any more, so it may be closed.
    ~ShutdownWake();
    ShutdownWake(const ShutdownWake&) = delete;
    ShutdownWake& operator=(const ShutdownWake&) = delete;
};

}  // namespace quarrydon
