// The update step of "/play": fetch and check the release manifest, and unless its release is
// already installed, download, verify and install it in a staging folder that is removed whatever
// happens. Progress goes to the shared UpdateProgress.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "update/release_layout.hpp"
#include "update/release_signature.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

// The user data folder the releases live under, asked for once per run and only after the
// manifest has been read and found valid: "/play" hands the resolver that creates and checks the
// player's folder, so a manifest that names no release touches nothing on disk and its message is
// the one the player sees. The folder it gives must exist.
using UserDataFolder = std::function<Result<std::filesystem::path>()>;

// A folder that is already there (tests, the update bench).
inline UserDataFolder given_user_data_folder(std::filesystem::path dir) {
    return [dir = std::move(dir)]() -> Result<std::filesystem::path> { return dir; };
}

class Updater {
public:
    // http: only tests set it (shorter limits, their own certificate authority).
    // release_key: when given, the manifest's URL with ".sig" appended is fetched too and must
    // hold the key's signature over the manifest's exact bytes before the manifest is read.
    static Result<InstalledRelease> run(const std::string& manifest_url,
                                        const UserDataFolder& user_data,
                                        const std::shared_ptr<UpdateProgress>& progress,
                                        std::optional<HttpClientOptions> http = std::nullopt,
                                        const std::optional<ReleaseKey>& release_key = {});
};

}  // namespace quarrydon
