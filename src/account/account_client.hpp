// The launcher's only caller of the account service. One JSON request per call, with the session
// as a bearer credential; every outcome becomes the answer's JSON value or one short message the
// player can read. What an answer means is the caller's business.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quarrydon {

struct LauncherState;

class AccountClient {
public:
    // GET when body is absent, otherwise POST with the body as compact JSON. The caller holds the
    // state lock; the call takes at most the state's HTTP client limit (10 s) plus parsing.
    static Result<Json> request(LauncherState& state, std::string_view path,
                                const std::optional<Json>& body);
};

}  // namespace quarrydon
