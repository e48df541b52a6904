#include "support/state_fixture.hpp"

#include <stdexcept>

namespace quarrydon::testing {

namespace {

HttpClient test_client(std::chrono::milliseconds limit) {
    // The launcher's own account client settings, with a limit a test can wait out.
    HttpClientOptions options = AccountClient::http_options();
    options.total_limit = limit;
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
}

LaunchOptions test_options() {
    LaunchOptions launch;
    launch.game_path = "/nonexistent/tarnovexilium";
    return launch;
}

}  // namespace

AccountSession make_test_session(const std::string& backend_url, std::chrono::milliseconds limit) {
    AccountSession session(test_client(limit));
    session.backend_url = backend_url;
    return session;
}

std::unique_ptr<LauncherState> make_test_state(const std::string& backend_url,
                                               std::chrono::milliseconds limit) {
    auto state =
        std::make_unique<LauncherState>(test_client(limit), test_options(), "/nonexistent");
    state->account.backend_url = backend_url;
    return state;
}

SharedState make_shared_test_state(const std::string& backend_url,
                                   std::chrono::milliseconds limit) {
    auto state = std::make_shared<Guarded<LauncherState>>(test_client(limit), test_options(),
                                                          std::filesystem::path("/nonexistent"));
    state->lock()->account.backend_url = backend_url;
    return state;
}

}  // namespace quarrydon::testing
