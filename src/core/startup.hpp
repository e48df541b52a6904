// Start-up, from finding the launcher's own folder to the shared state a front end will run on.
// The first failure ends the run with its message.
#pragma once

#include <span>
#include <string>

#include "core/launcher_state.hpp"
#include "platform/error.hpp"

namespace quarrydon {

struct StartedLauncher {
    bool show_help = false;  // "--help": nothing else was built
    bool open_window = true;
    SharedState state;  // set unless show_help
};

// args: the command line after the program name.
Result<StartedLauncher> start_launcher(std::span<const std::string> args);

}  // namespace quarrydon
