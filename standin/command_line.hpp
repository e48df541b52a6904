// The stand-in's two command lines: the local account service the launcher starts for local play,
// and the game the launcher starts for "/play". Anything else is a usage error.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace tarnovexilium {

// tarnovexilium --backend-service serve --local --embedded-server --port P --db FILE
//               --server-binary FILE --game-port N [--releases FOLDER]
// After "--backend-service serve" the options may come in any order; each is required once, but
// --releases, which only a service started by hand for a whole online round takes.
struct ServiceOptions {
    int port = 0;  // 0: any free port
    std::filesystem::path db;
    std::filesystem::path server_binary;  // the game server the real service would start
    int game_port = 0;
    std::filesystem::path releases;  // published releases to serve; empty: none
};

// tarnovexilium --backend URL --launcher-session
struct GameOptions {
    std::string backend_url;
};

using Command = std::variant<ServiceOptions, GameOptions>;

// args: everything after the program's name. Fails with what is wrong.
Result<Command> parse_command_line(std::span<const std::string_view> args);

extern const char* const k_usage;

}  // namespace tarnovexilium
