// A start-up failure shown in a window as well. Started from a desktop's menu, the launcher's one
// failure line on standard error reaches nobody and the player sees nothing happen; so when the
// window would have been the front end, a display is there, standard error is not a terminal and
// no capture is asked for, the message also comes up in a small window of the launcher's theme
// with one button to close it. Which runs want it, the text it draws, its size and its panel are
// plain functions here, tested without a window; ui/show_failure_window runs the window itself.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ui/theme.hpp"

namespace quarrydon {

// What decides whether a failure is shown in a window too.
struct FailureSurroundings {
    bool window_front_end = true;     // the command line asks for the window
    bool display = false;             // DISPLAY is set and not empty
    bool capture_mode = false;        // QUARRYDON_LAUNCHER_CAPTURE is present, even empty
    bool stderr_is_terminal = false;  // someone at a terminal has read the line already
};

// Whether the command line (the arguments after the program name) would have opened the window:
// read the way start-up reads it, so "--backend --no-open" still asks for the window. A command
// line that start-up refuses asks for it unless "--no-open" or "--help" is among its words.
bool asks_for_window(std::span<const std::string> args);
// This process's surroundings: the command line, the environment and standard error.
FailureSurroundings failure_surroundings(std::span<const std::string> args);
bool wants_failure_window(const FailureSurroundings& surroundings);

// The longest text the window draws, in characters. A message holds outside text (a path, the JSON
// reader's words) of any length; ImGui cannot draw much more than 16,000 characters in one window
// (its 16-bit vertex indices), and a player reads a few lines.
inline constexpr std::size_t k_failure_text_limit = 600;

// The message as the window draws it: valid UTF-8 without control characters (a tab reads as a
// space), at most k_failure_text_limit characters. A longer message keeps its beginning and its
// end, which usually says what went wrong, around one "…".
std::string failure_window_text(std::string_view message);

// The window's inner size in points for a text drawn with these fonts (at their scale) and the
// current ImGui style (the theme at the same scale): 480 points wide, and as high as the wrapped
// text and the button need.
struct FailureWindowSize {
    int width;
    int height;
};
FailureWindowSize failure_window_size(std::string_view text, const WindowFonts& fonts);

// Draws the panel that fills the display: the text, wrapped, in the error colour, and under it
// on the right the "Close" button, which has the keyboard focus. True when it was clicked. Call
// between ImGui::NewFrame and ImGui::Render.
bool draw_failure_panel(std::string_view text, const WindowFonts& fonts);

}  // namespace quarrydon
