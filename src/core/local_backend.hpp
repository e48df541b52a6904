// Local play: the game executable started in its service mode as the launcher's own account
// service, and its stop at the end of the run.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace quarrydon {

struct LauncherState;

// Starts the service (the game executable in its service mode, working in install_root) and
// fills the state's local-play fields from the first line it prints. Call it from the main
// thread: the kernel's parent-death signal is tied to the thread that started the child.
Result<void> start_local_backend(LauncherState& state, const std::filesystem::path& user_data_dir,
                                 const std::filesystem::path& install_root);

// Asks the service to stop with the shutdown token, gives it about 5 s, then kills and reaps it.
// Never fails; does nothing outside local play.
void stop_local_backend(LauncherState& state);

}  // namespace quarrydon
