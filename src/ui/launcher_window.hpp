// The record the window keeps between frames, and its creation. It holds what the screens show and
// what the frame cycle needs; nothing here needs a display, so the window's behaviour is tested
// without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/launcher_state.hpp"
#include "platform/json_full.hpp"
#include "ui/channels.hpp"
#include "ui/drawn_items.hpp"
#include "ui/keyboard_focus.hpp"

namespace quarrydon {

using WindowClock = std::chrono::steady_clock;

struct LauncherWindow {
    std::uintptr_t artwork = 0;              // the "Bastion" texture (an OpenGL texture name)
    std::shared_ptr<ResultChannel> pending;  // set while an action runs on a worker
    std::string pending_action;              // its name ("/play", ...) while it runs
    std::string username;
    std::string password;  // also the new password on the change-password screen
    std::string confirm_password;
    std::string current_password;
    std::string notice = "Sign in to deploy.";
    std::optional<std::filesystem::path> capture_path;
    WindowClock::time_point last_refresh;
    Json status;  // the last reply of dispatch
    SharedState state;
    std::shared_ptr<UpdateProgress> progress;
    std::uint64_t frame_count = 0;
    bool creating_account = false;
    bool changing_password = false;
    bool notice_is_error = false;
    bool close_now = false;

    KeyboardFocus focus;  // which field or button the keyboard works on
    DrawnItems drawn;     // what the last frame drew

    // Window-side helpers.
    std::shared_ptr<RepaintSignal> repaint;
    // Set when the window empties text fields, so the field being edited lets go of its own copy
    // of the old text instead of writing it back.
    bool drop_text_focus = false;

    // The thread of the pending action, or of the last one until its result is taken. Joined
    // then, and when the record goes: no action outlives the window.
    std::jthread worker;

    // Takes the first status and the progress handle from the state; capture_env is the value of
    // QUARRYDON_LAUNCHER_CAPTURE (null when unset).
    static LauncherWindow create(SharedState state, std::shared_ptr<RepaintSignal> repaint,
                                 std::uintptr_t artwork, const char* capture_env,
                                 WindowClock::time_point now);
};

}  // namespace quarrydon
