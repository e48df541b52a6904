// The window that shows a start-up failure (see ui/failure_window.hpp for when and what): GLFW
// opens it with an OpenGL 3 context, ImGui draws it, and it stays until the player closes it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarrydon {

// Call after the failure line has been written to standard error. When this run's surroundings
// want it, shows the message in a window titled "Quarrydon launcher" and returns once the player
// has closed it: its "Close" button, Return, Space, Escape or the window manager's close. A window
// that cannot be opened shows nothing: the line on standard error is then all there is.
void show_start_up_failure(std::span<const std::string> args, std::string_view message);

// Shows the message in the window whatever the surroundings; returns once it is closed, or at once
// when it cannot be opened.
void show_failure_window(std::string_view message);

}  // namespace quarrydon
