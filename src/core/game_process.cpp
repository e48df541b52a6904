#include "core/game_process.hpp"

#include <fcntl.h>

#include <limits>

#include "config/user_data_dir.hpp"
#include "core/launcher_state.hpp"
#include "platform/files.hpp"
#include "platform/shutdown_signals.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

// Starts the game by its launch contract: "--backend <url> --launcher-session", the release
// folder as working folder and asset root, the session on standard input (never on the command
// line, where every user of the machine could read it), output discarded.
Result<void> start_game(LauncherState& state) {
    SpawnOptions options;
    options.program = state.game_path;
    options.args = {"--backend", state.account->session.backend_url, "--launcher-session"};
    options.working_dir = state.game_dir;
    options.env_overrides = {{"BEVY_ASSET_ROOT", state.game_dir.string()}};
    // A relative user data folder is the launcher's working folder's, not the game's: the game
    // keeps its game.log where the launcher's notices point.
    if (auto state_home = state_home_for_children())
        options.env_overrides.emplace_back("XDG_STATE_HOME", std::move(*state_home));
    options.stdin_mode = ChildStream::pipe;
    options.stdout_mode = ChildStream::null;
    options.stderr_mode = ChildStream::null;
    // The game outlives the launcher, also when Ctrl+C or a closing terminal ends the launcher:
    // those go to the terminal's foreground process group, which the game is not in. (It uses no
    // terminal: its streams are a pipe and the null device.)
    options.own_process_group = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return fail("Start game: " + child.error().message);

    auto handed = hand_over_session(std::move(*child), state.account->session.session_token);
    if (!handed) return std::unexpected(handed.error());
    state.game = GameProcess{std::move(*handed)};
    state.notice = "Game running.";
    return {};
}

}  // namespace

Result<ChildProcess> hand_over_session(ChildProcess game, std::string_view session_token) {
    const std::string line = std::string(session_token) + "\n";
    const int input = game.stdin_pipe().get();
    // The state stays locked while the session is written, so the write may never wait for the
    // game to read: the pipe is made large enough for the whole line (a default pipe holds
    // 64 KiB), and a line that still does not fit fails at once instead of blocking.
    if (const int capacity = ::fcntl(input, F_GETPIPE_SZ);
        capacity >= 0 && static_cast<std::size_t>(capacity) < line.size() &&
        line.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()))
        (void)::fcntl(input, F_SETPIPE_SZ, static_cast<int>(line.size()));
    if (const int flags = ::fcntl(input, F_GETFL); flags >= 0)
        (void)::fcntl(input, F_SETFL, flags | O_NONBLOCK);
    auto written = write_all(input, line);
    game.stdin_pipe().reset();
    if (!written) {
        // A game that cannot take its session cannot play; it must not linger either.
        (void)game.kill();
        (void)game.wait();
        return std::unexpected(written.error());
    }
    return game;
}

Result<void> check_game_exit(LauncherState& state) {
    if (!state.game) return {};
    auto status = state.game->child.try_wait();
    if (!status) return std::unexpected(status.error());
    if (!status->has_value()) return {};
    const bool clean = (*status)->success();
    state.game.reset();
    state.notice = clean ? "Game closed. Ready to play."
                         : "Game exited with an error. Check game.log in your user data folder "
                           "for a crash report.";
    return {};
}

Result<void> launch_game(LauncherState& state) {
    if (auto confirmed = state.account->confirm_session(); !confirmed) {
        if (confirmed.error().kind == FailureKind::session_expired) {
            state.account->session.session_token.clear();
            state.pilot.clear();
        }
        return confirmed;
    }
    if (state.manifest_url) {
        // resolve_user_data_dir makes and checks the player's folder; the updater asks for it once
        // the manifest is read, so a broken manifest is what the player hears of first.
        auto release = Updater::run(*state.manifest_url, resolve_user_data_dir, state.progress,
                                    std::nullopt, state.release_key);
        if (!release) return std::unexpected(release.error());
        state.game_path = std::move(release->executable_path);
        state.game_dir = std::move(release->release_dir);
    }
    // A launcher that is closing on a signal starts no game the player would find afterwards.
    if (shutdown_requested()) return fail("The launcher is closing.");
    return start_game(state);
}

}  // namespace quarrydon
