// tarnovexilium: the stand-in for the Quarrydon game, so the launcher can be run and tested end to
// end. One program, two modes, chosen by the command line: the local account service for local
// play (service_mode) and the game itself (game_mode).
#include <iostream>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "game_mode.hpp"
#include "service_mode.hpp"
#include "text.hpp"

int main(int argc, char** argv) {
    using namespace tarnovexilium;
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = parse_command_line(args);
    if (!command) {
        std::cerr << "tarnovexilium: " << printable(command.error().message) << "\n" << k_usage;
        if (!args.empty() && args[0] == "--backend")
            log_refused_command_line(command.error().message);
        return 2;
    }
    return std::visit(
        [](const auto& options) {
            if constexpr (std::is_same_v<std::decay_t<decltype(options)>, ServiceOptions>)
                return run_service(options);
            else
                return run_game(options);
        },
        *command);
}
