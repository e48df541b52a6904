// The frame cycle: what the toolkit delivered since the previous frame goes in, and what to do with
// this frame (close, draw, capture) comes out. The shell in run_window.cpp calls on_frame once per
// frame; tests call it directly.
#pragma once

#include <optional>

#include "ui/image.hpp"
#include "ui/keyboard_focus.hpp"
#include "ui/launcher_window.hpp"

namespace quarrydon {

// What the toolkit delivered since the previous frame.
struct FrameEvents {
    std::optional<RgbaImage> screenshot;  // the window as drawn, asked for two frames back
    bool close_clicked = false;           // the window manager's close (button, shortcut)
    bool enter_pressed = false;           // Enter anywhere in the window
    FocusKeys focus_keys;                 // Tab, Shift+Tab, Space and Return, for the focus
    // SIGTERM, SIGHUP or SIGINT has arrived: the window closes at once, even while the game runs
    // or an action is pending.
    bool shutdown_signal = false;
};

// Values the screens are drawn from, derived at the start of a frame.
struct FrameView {
    bool signed_in = false;
    bool running = false;
    bool busy = false;
    bool enter_pressed = false;
};

struct FramePlan {
    bool close = false;            // close the window; draw nothing
    bool take_screenshot = false;  // render this frame, and deliver it as a screenshot
    std::optional<FrameView> draw;
};

// One frame's work up to the drawing, in its fixed order: count the frame and ask for the capture,
// write a delivered capture, take a finished action's result, close when asked, turn a window
// close into a close action, refresh the status while the game runs, move the keyboard focus, derive the
// view.
FramePlan on_frame(LauncherWindow& window, FrameEvents events, WindowClock::time_point now);

}  // namespace quarrydon
