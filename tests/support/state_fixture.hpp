// A LauncherState for tests, pointed at a service on 127.0.0.1 with a short request limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "account/account_client.hpp"
#include "core/launcher_state.hpp"

namespace quarrydon::testing {

// The launcher's account client alone, pointed at backend_url.
AccountClient make_test_client(const std::string& backend_url,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

std::unique_ptr<LauncherState> make_test_state(
    const std::string& backend_url,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A state whose account calls go to the service given (a fake, for the actions alone).
std::unique_ptr<LauncherState> make_test_state(std::unique_ptr<AccountService> account);

// The same, shared and locked the way start-up hands it to a front end.
SharedState make_shared_test_state(
    const std::string& backend_url,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace quarrydon::testing
