// The update step of "/play": fetch and check the release manifest, and unless its release is
// already installed, download, verify and install it in a staging folder that is removed whatever
// happens. Progress goes to the shared UpdateProgress.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "update/release_layout.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

class Updater {
public:
    // http: only tests set it (shorter limits, their own certificate authority).
    static Result<InstalledRelease> run(const std::string& manifest_url,
                                        const std::shared_ptr<UpdateProgress>& progress,
                                        std::optional<HttpClientOptions> http = std::nullopt);
};

}  // namespace quarrydon
