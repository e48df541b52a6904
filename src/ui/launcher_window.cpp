#include "ui/launcher_window.hpp"

#include <utility>

#include "core/dispatch.hpp"

namespace quarrydon {

LauncherWindow LauncherWindow::create(SharedState state, std::shared_ptr<RepaintSignal> repaint,
                                      std::uintptr_t artwork, const char* capture_env,
                                      WindowClock::time_point now) {
    LauncherWindow window;
    window.artwork = artwork;
    {
        auto locked = state->lock();
        // No game runs yet, so the status cannot fail; an empty one shows the sign-in screen.
        if (auto reply = dispatch(*locked, StatusAction{})) window.status = std::move(*reply);
        window.progress = locked->progress;
    }
    if (capture_env) window.capture_path = std::filesystem::path(capture_env);
    window.state = std::move(state);
    window.repaint = std::move(repaint);
    window.last_refresh = now;
    return window;
}

}  // namespace quarrydon
