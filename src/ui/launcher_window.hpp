// The launcher's native window: the record it keeps between frames, its creation and the frame
// cycle (frame.cpp), and run_window, which opens the window with GLFW and OpenGL 3 and runs the
// event loop on the calling thread. Everything but run_window works without a display, so the
// window's behaviour is tested without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/launcher_state.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quarrydon {

using WindowClock = std::chrono::steady_clock;

// The one message an action worker sends back.
struct ActionResult {
    Json reply;           // a StatusReply object, or null when even the follow-up status failed
    bool failed = false;  // the requested action itself failed
};

// A one-shot channel: the worker puts one result in, the window takes it out without waiting.
class ResultChannel {
public:
    void send(ActionResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    std::optional<ActionResult> try_receive() {
        std::lock_guard lock(mutex_);
        return std::exchange(result_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<ActionResult> result_;
};

// How a worker asks the window for a frame. The window disconnects it before the toolkit goes away,
// so a worker that outlives the window asks nobody.
class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> post) : post_(std::move(post)) {}
    void request() {
        std::lock_guard lock(mutex_);
        if (post_) post_();
    }
    void disconnect() {
        std::lock_guard lock(mutex_);
        post_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::function<void()> post_;
};

struct LauncherWindow {
    std::uintptr_t artwork = 0;              // the "Bastion" texture (an OpenGL texture name)
    std::shared_ptr<ResultChannel> pending;  // set while an action runs on a worker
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

    // Window-side helpers.
    std::shared_ptr<RepaintSignal> repaint;
    // Set when the window empties text fields, so the field being edited lets go of its own copy
    // of the old text instead of writing it back.
    bool drop_text_focus = false;

    // Takes the first status and the progress handle from the state; capture_env is the value of
    // QUARRYDON_LAUNCHER_CAPTURE (null when unset).
    static LauncherWindow create(SharedState state, std::shared_ptr<RepaintSignal> repaint,
                                 std::uintptr_t artwork, const char* capture_env,
                                 WindowClock::time_point now);
};

// A screenshot of the window as drawn: 8-bit RGBA, top row first.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// What the toolkit delivered since the previous frame.
struct FrameEvents {
    std::optional<Screenshot> screenshot;  // the one asked for two frames back
    bool close_clicked = false;            // the window manager's close (button, shortcut)
    bool enter_pressed = false;            // Enter anywhere in the window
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
// close into "/close", refresh the status while the game runs, derive the view.
FramePlan on_frame(LauncherWindow& window, FrameEvents events, WindowClock::time_point now);

// Opens the window and runs it until it closes. Failure: "Open launcher window: " and GLFW's own
// description.
Result<void> run_window(SharedState state);

}  // namespace quarrydon
