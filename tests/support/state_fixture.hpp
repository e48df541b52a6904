// A LauncherState for tests, pointed at a service on 127.0.0.1 with a short request limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/launcher_state.hpp"

namespace quarrydon::testing {

// An account session for the client alone, pointed at backend_url.
AccountSession make_test_session(const std::string& backend_url,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

std::unique_ptr<LauncherState> make_test_state(
    const std::string& backend_url,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The same, shared and locked the way start-up hands it to a front end.
SharedState make_shared_test_state(
    const std::string& backend_url,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace quarrydon::testing
