// What the launcher's two GLFW windows (the main window and the one that shows a start-up
// failure) set up alike: the desktop's scale, the OpenGL 3.2 core context and X11 class hints,
// the icons, and, in sanitizer builds, a driver kept loaded.
#pragma once

#include <vector>

#include "ui/image.hpp"

struct GLFWwindow;

namespace quarrydon {

// Pixels per point as the desktop sets it (X11: the Xft.dpi resource over 96), kept within what
// a window can sensibly draw.
float sane_scale(float scale);

// Hints for the next glfwCreateWindow: an OpenGL 3.2 core context without multisampling, depth or
// stencil; sizes in points; created hidden (shown once it has its icons, so the desktop never
// lists it with a generic one); the X11 class and instance name "quarrydon-launcher", by which
// the desktop matches a window to its menu entry (StartupWMClass).
void hint_launcher_window(bool resizable);

// Every size, so the task bar and the window switcher each pick the one they draw at.
void set_window_icons(GLFWwindow* window, const std::vector<RgbaImage>& icons);

// Sanitizer builds only (elsewhere it does nothing): Mesa unloads its driver (*_dri.so) when the
// display closes, and the driver's own allocations, then referenced from nowhere LeakSanitizer can
// see, are reported as leaks without a module to name. Keeping the driver loaded until the
// process ends leaves them reachable, as they are in a normal run. Call it once a context is
// current.
void keep_gl_driver_loaded();

}  // namespace quarrydon
