// What the local account service says about itself when it is ready: the first line it prints,
// one JSON object with the address it serves on and the tokens that stop it and allow creating an
// account there.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

struct LocalServiceReady {
    std::string url;                 // as the service wrote it; the caller checks it
    std::string shutdown_token;      // authorises the stop request
    std::string registration_token;  // empty when the service sent none
};

// Surrounding whitespace and other members are allowed. Fails with "Local backend did not become
// ready." when the line is no JSON object with a string "url" and "shutdown_token".
Result<LocalServiceReady> read_local_service_ready(std::string_view line);

}  // namespace quarrydon
