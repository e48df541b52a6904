/*
 * Builds account clients and launcher states for tests. The functions that take a URL get their
 * client from one helper, which applies the caller's limit and address and throws if the HTTP
 * client cannot be created. Each state, plain or shared, gets the same launch options and the same
 * placeholder path.
 */
#include "support/state_fixture.hpp"

#include <stdexcept>

namespace quarrydon::testing {

namespace {

std::unique_ptr<AccountClient> test_client(const std::string& backend_url,
                                           std::chrono::milliseconds limit) {
    // The launcher's own account client settings, with a limit a test can wait out.
    HttpClientOptions options = AccountClient::http_options();
    // Only this limit differs from the launcher's settings, and it must be set before the client
    // is created from the options.
    options.total_limit = limit;
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error().message);
    auto account = std::make_unique<AccountClient>(std::move(*client));
    account->session.backend_url = backend_url;
    return account;
}

LaunchOptions test_options() {
    LaunchOptions launch;
    launch.game_path = "/nonexistent/tarnovexilium";
    return launch;
}

}  // namespace

AccountClient make_test_client(const std::string& backend_url, std::chrono::milliseconds limit) {
    // Dereferencing gives an lvalue, so the caller receives a copy, made before the temporary
    // owner frees the original.
    return *test_client(backend_url, limit);
}

std::unique_ptr<LauncherState> make_test_state(const std::string& backend_url,
                                               std::chrono::milliseconds limit) {
    return make_test_state(test_client(backend_url, limit));
}

std::unique_ptr<LauncherState> make_test_state(std::unique_ptr<AccountService> account) {
    return std::make_unique<LauncherState>(std::move(account), test_options(), "/nonexistent");
}

SharedState make_shared_test_state(const std::string& backend_url,
                                   std::chrono::milliseconds limit) {
    return std::make_shared<Guarded<LauncherState>>(test_client(backend_url, limit),
                                                    test_options(),
                                                    std::filesystem::path("/nonexistent"));
}

}  // namespace quarrydon::testing
