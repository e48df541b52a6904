// The frame cycle, in the order the window relies on: the capture and a finished action's result
// come before the close check, and the close check before a new window close is turned into
// a close action, so the window's own close is never intercepted again.
#include "ui/frame.hpp"

#include <cstdio>

#include "platform/text.hpp"
#include "ui/action_worker.hpp"
#include "ui/capture.hpp"

namespace quarrydon {
FramePlan on_frame(LauncherWindow& window, FrameEvents events, WindowClock::time_point now) {
    FramePlan plan;
    ++window.frame_count;
    if (window.frame_count == 3 && window.capture_path) plan.take_screenshot = true;

    if (window.capture_path && events.screenshot) {
        if (auto written = write_capture(*window.capture_path, *events.screenshot); !written) {
            const std::string line =
                "Launcher capture: " + to_printable_line(written.error().message) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        window.close_now = true;
    }

    receive_result(window, now);
    if (events.shutdown_signal) window.close_now = true;

    if (window.close_now) {
        plan.close = true;
        plan.take_screenshot = false;
        return plan;
    }

    // A pending action makes start_action drop this; the close is cancelled either way.
    if (events.close_clicked) start_action(window, CloseAction{});

    poll_status(window, now);

    window.focus.begin_frame(events.focus_keys);
    if (window.focus.leave_text_fields()) window.drop_text_focus = true;

    plan.draw = FrameView{window.status.signed_in, window.status.running, window.pending != nullptr,
                          events.enter_pressed};
    return plan;
}

}  // namespace quarrydon
