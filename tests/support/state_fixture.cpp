#include "support/state_fixture.hpp"

#include <stdexcept>

namespace quarrydon::testing {

std::unique_ptr<LauncherState> make_test_state(const std::string& backend_url,
                                               std::chrono::milliseconds limit) {
    HttpClientOptions options;
    options.total_limit = limit;
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    LaunchOptions launch;
    launch.game_path = "/nonexistent/tarnovexilium";
    auto state = std::make_unique<LauncherState>(std::move(*client), launch, "/nonexistent");
    state->backend_url = backend_url;
    return state;
}

}  // namespace quarrydon::testing
