// Local play: the game executable started in its service mode as the launcher's own account
// service, and its stop at the end of the run.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace quarrydon {

struct LauncherState;

// Starts the service and fills the state's local-play fields from its readiness line.
Result<void> start_local_backend(LauncherState& state, const std::filesystem::path& user_data_dir);

// Asks the service to stop with the shutdown token, gives it about 5 s, then kills and reaps it.
// Never fails; does nothing outside local play.
void stop_local_backend(LauncherState& state);

}  // namespace quarrydon
