// The window itself: GLFW opens it with an OpenGL 3 context, ImGui draws it, and the event loop
// runs on the calling thread until the window closes.
#pragma once

#include "core/launcher_state.hpp"
#include "platform/error.hpp"

namespace quarrydon {

// Opens the window and runs it until it closes. Failure: "Open launcher window: " and GLFW's own
// description.
Result<void> run_window(SharedState state);

}  // namespace quarrydon
