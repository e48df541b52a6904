// The one state both front ends share. It lives behind one lock (Guarded) and is shared by
// reference counting between the main thread and every worker or connection thread; dispatch is
// the only place where the sign-in state and the running game change after start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/account_service.hpp"
#include "config/launch_options.hpp"
#include "core/local_backend.hpp"
#include "platform/guarded.hpp"
#include "platform/process.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

// The running game. Present in the state means "running".
struct GameProcess {
    ChildProcess child;
};

struct LauncherState {
    LauncherState(std::unique_ptr<AccountService> account_service, const LaunchOptions& options,
                  const std::filesystem::path& install_root);
    LauncherState(const LauncherState&) = delete;
    LauncherState& operator=(const LauncherState&) = delete;
    // Stops the local service, if any, before the state is gone; a running game is left running.
    ~LauncherState();

    // The account service's calls, and the backend URL, session and registration token they
    // carry.
    std::unique_ptr<AccountService> account;
    std::string pilot;
    std::filesystem::path game_path;
    std::filesystem::path game_dir;
    std::string shutdown_token;  // local play only
    std::string notice = "Sign in or create an account to play.";
    std::optional<LocalBackend> local_backend;
    std::optional<std::string> manifest_url;
    std::optional<ReleaseKey> release_key;  // set: every manifest's signature is checked
    std::shared_ptr<UpdateProgress> progress = std::make_shared<UpdateProgress>();
    std::optional<GameProcess> game;
    bool close_requested = false;

    bool signed_in() const { return !account->session.session_token.empty(); }
    bool running() const { return game.has_value(); }
};

using SharedState = std::shared_ptr<Guarded<LauncherState>>;

}  // namespace quarrydon
