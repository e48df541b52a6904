/*
 * Turns the argument list into either ServiceOptions or GameOptions, or into a failure naming the
 * first problem met. parse_command_line picks the form by its leading words and hands the service
 * form to parse_service, which first gathers the options by name and only then checks and converts
 * them. Files and folders are taken as text here; nothing is opened or looked up.
 */
#include "command_line.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>

namespace tarnovexilium {

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise stay private to its own source file.
const char* const k_usage =
    "usage: tarnovexilium --backend-service serve --local --embedded-server --port PORT --db FILE "
    "--server-binary FILE --game-port PORT [--releases FOLDER]\n"
    "       tarnovexilium --backend URL --launcher-session\n";

namespace {

// Plain decimal digits only: no sign, no spaces, nothing after.
std::optional<int> port_number(std::string_view text, int lowest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a minus, so "-0" would pass as 0 without the explicit test. The end check
    // refuses "80x", and a number too big for int comes back as an error. Testing for empty text
    // first keeps text[0] valid.
    if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (value < lowest || value > 65535) return std::nullopt;
    return value;
}

Result<Command> parse_service(std::span<const std::string_view> args) {
    // Keys and values are views into the caller's arguments. A flag is stored as nullopt, a valued
    // option with its text.
    std::map<std::string_view, std::optional<std::string_view>> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view name = args[i];
        const bool flag = name == "--local" || name == "--embedded-server";
        const bool valued = name == "--port" || name == "--db" || name == "--server-binary" ||
                            name == "--game-port" || name == "--releases";
        if (!flag && !valued) return fail("unknown argument " + std::string(name));
        if (seen.contains(name)) return fail(std::string(name) + " given twice");
        if (flag) {
            seen[name] = std::nullopt;
            continue;
        }
        if (i + 1 == args.size()) return fail(std::string(name) + " needs a value");
        // The next argument is the value whatever it looks like: "--db --local" names a file
        // "--local".
        seen[name] = args[++i];
    }
    // Once this loop passes, the lookups of required options below find an existing entry with a
    // value, so dereferencing them is valid.
    for (std::string_view required :
         {"--local", "--embedded-server", "--port", "--db", "--server-binary", "--game-port"})
        if (!seen.contains(required)) return fail(std::string(required) + " is missing");

    ServiceOptions options;
    const auto port = port_number(*seen["--port"], 0);
    if (!port) return fail("--port must be a port number from 0 to 65535");
    options.port = *port;
    const auto game_port = port_number(*seen["--game-port"], 1);
    if (!game_port) return fail("--game-port must be a port number from 1 to 65535");
    options.game_port = *game_port;
    if (seen["--db"]->empty()) return fail("--db needs a file name");
    options.db = *seen["--db"];
    if (seen["--server-binary"]->empty()) return fail("--server-binary needs a file name");
    options.server_binary = *seen["--server-binary"];
    // Asking contains first matters: operator[] would insert an empty optional for an absent
    // option.
    if (seen.contains("--releases")) {
        if (seen["--releases"]->empty()) return fail("--releases needs a folder");
        options.releases = *seen["--releases"];
    }
    return options;
}

}  // namespace

Result<Command> parse_command_line(std::span<const std::string_view> args) {
    if (args.size() >= 2 && args[0] == "--backend-service" && args[1] == "serve")
        return parse_service(args.subspan(2));
    if (args.size() == 3 && args[0] == "--backend" && args[2] == "--launcher-session") {
        const std::string_view url = args[1];
        // The scheme's letter case is free, as it is for the launcher that hands the URL over.
        std::string scheme(url.substr(0, url.find(':')));
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Without a colon the whole text became the scheme, so a bare "http" has to be refused
        // separately.
        if (url.find(':') == std::string_view::npos || (scheme != "http" && scheme != "https"))
            return fail("--backend must be an http or https URL");
        return GameOptions{std::string(url)};
    }
    return fail("unrecognised command line");
}

}  // namespace tarnovexilium
