/*
 * Builds the launcher's state from its options and takes down the local service with it.
 */
#include "core/launcher_state.hpp"

#include "core/local_backend.hpp"

namespace quarrydon {

LauncherState::LauncherState(std::unique_ptr<AccountService> account_service,
                             const LaunchOptions& options,
                             const std::filesystem::path& install_root)
    : account(std::move(account_service)),
      game_path(options.game_path),
      game_dir(install_root),
      manifest_url(options.manifest_url),
      release_key(options.release_key) {}

// Runs before the members are destroyed, because stopping the service still needs account and
// shutdown_token.
LauncherState::~LauncherState() {
    if (local_backend) stop_local_backend(*this);
}

}  // namespace quarrydon
