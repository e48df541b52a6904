// What the window shows and what its buttons do. The decisions (which screen, which action with
// which body, which fields are cleared, the notice's text and colour) are plain functions over the
// LauncherWindow record; the draw_ functions lay out ImGui widgets and call them.
#pragma once

#include <string>

#include "ui/frame.hpp"
#include "ui/glyph_set.hpp"
#include "ui/launcher_window.hpp"
#include "ui/theme.hpp"

namespace quarrydon {

enum class Screen { sign_in, create_account, ready, change_password };

// Signed out: account creation or sign-in; signed in: the change-password screen or the ready one.
Screen choose_screen(const LauncherWindow& window, const FrameView& view);

// "Sign in" / "Create account" (button or Enter): sign-in or account creation with the trimmed
// username and the password as typed; creating an account first checks the confirmation.
void submit_sign_in(LauncherWindow& window);
// "Save password": checks the confirmation, then the password change.
void submit_password_change(LauncherWindow& window);
// "New pilot? Create an account" / "Already have an account? Sign in".
void toggle_creating_account(LauncherWindow& window);
void open_change_password(LauncherWindow& window);
void back_to_play(LauncherWindow& window);
// "PLAY": clears the progress (no phase, an empty text), then starts Play.
void press_play(LauncherWindow& window);
void press_sign_out(LauncherWindow& window);

// The notice line: the updater's progress text while Play runs and the updater has written one,
// else the notice. Other actions (a sign-out, the status refresh) never show a progress text, not
// even one left over from an earlier Play.
std::string notice_text(const LauncherWindow& window);
Rgb notice_colour(const LauncherWindow& window);
// Adds the characters of every text whose content comes from outside (the typed username, the
// pilot's name, the notice, the progress text; of the last three as much as can be drawn) to
// glyphs; true when the font atlas needs them.
bool add_drawn_texts(const LauncherWindow& window, GlyphSet& glyphs);

struct Size2 {
    float width;
    float height;
};
// The artwork at the largest 16:10 size inside (W * 0.54) x 275 points, in pixels at scale.
Size2 artwork_size(float available_width, float scale = 1.0f);

// Draws the whole window into one panel filling the display; call between ImGui::NewFrame and
// ImGui::Render.
void draw_window(LauncherWindow& window, const FrameView& view, const WindowFonts& fonts);

}  // namespace quarrydon
