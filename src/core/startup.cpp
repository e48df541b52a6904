/*
 * Turns the command line into a launcher state ready for a front end, and returns at the first
 * step that fails. The settings file is read first and handed to the command-line parser, whose
 * options then decide where the account service is: at a given URL, or in a local service started
 * here. The state is built before that choice because both ways write into it, and it goes to the
 * caller only once the choice has succeeded.
 */
#include "core/startup.hpp"

#include <memory>

#include "account/account_client.hpp"
#include "config/backend_url.hpp"
#include "config/install_root.hpp"
#include "config/user_data_dir.hpp"
#include "core/local_backend.hpp"
#include "platform/files.hpp"

namespace quarrydon {

Result<StartedLauncher> start_launcher(std::span<const std::string> args) {
    auto layout = find_install_layout();
    if (!layout) return std::unexpected(layout.error());

    // Settings come first, so a broken launcher.json stops even "--help".
    auto settings = read_settings_file(layout->settings_file);
    if (!settings) return std::unexpected(settings.error());
    // Set after the read, so the layout's path replaces whatever game_path the settings came with
    // before the parser sees them.
    settings->game_path = layout->default_game_path;

    auto command_line = parse_command_line(args, std::move(*settings), current_working_dir);
    if (!command_line) return std::unexpected(command_line.error());
    StartedLauncher started;
    if (command_line->show_help) {
        started.show_help = true;
        return started;
    }
    const LaunchOptions& options = command_line->options;
    started.open_window = options.open_window;

    auto client = HttpClient::create(AccountClient::http_options());
    if (!client) return std::unexpected(client.error());

    auto state = std::make_shared<Guarded<LauncherState>>(
        std::make_unique<AccountClient>(std::move(*client)), options, layout->install_root);
    {
        // No other thread has the state yet; the lock is taken because Guarded gives no other way
        // in. On an early return it is released before the state, and the mutex in it, is
        // destroyed.
        auto locked = state->lock();
        // A backend URL wins, whether or not there is a manifest; a manifest alone is refused;
        // with neither, play is local.
        if (options.backend_url) {
            auto accepted = validate_backend_url(*options.backend_url);
            if (!accepted) return std::unexpected(accepted.error());
            locked->account->session.backend_url = std::move(*accepted);
        } else if (options.manifest_url) {
            return fail("Online update launchers require a backend URL.");
        } else {
            auto data_dir = resolve_user_data_dir();
            if (!data_dir) return std::unexpected(data_dir.error());
            if (auto local = start_local_backend(*locked, *data_dir, layout->install_root); !local)
                return std::unexpected(local.error());
        }
    }
    started.state = std::move(state);
    return started;
}

}  // namespace quarrydon
