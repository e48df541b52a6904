#include "core/local_backend.hpp"

#include <chrono>
#include <thread>

#include "core/launcher_state.hpp"

namespace quarrydon {

Result<void> start_local_backend(LauncherState&, const std::filesystem::path&) {
    // The service mode of the game is not wired up yet; say so instead of pretending.
    return fail("Local play is not available in this build; set \"backend\" in launcher.json or "
                "use --backend");
}

void stop_local_backend(LauncherState& state) {
    if (!state.local_backend) return;
    LocalBackend& backend = *state.local_backend;
    HttpRequest stop;
    stop.method = "POST";
    stop.url = backend.stop_url;
    stop.headers = {{"Authorization", "Bearer " + state.shutdown_token},
                    {"Content-Type", "application/json"}};
    stop.body = "{}";
    (void)state.http_client.send(stop);  // the answer does not matter; the kill below is the backstop

    for (int poll = 0; poll < 200; ++poll) {
        auto status = backend.child.try_wait();
        if (status && status->has_value()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    (void)backend.child.kill();
    (void)backend.child.wait();
    state.local_backend.reset();
}

}  // namespace quarrydon
