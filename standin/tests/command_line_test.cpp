#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnovexilium {
namespace {

Result<Command> parse(const std::vector<std::string_view>& args) {
    return parse_command_line(args);
}

TEST(CommandLine, ServiceOptionsInAnyOrder) {
    const std::vector<std::vector<std::string_view>> orders = {
        {"--backend-service", "serve", "--local", "--embedded-server", "--port", "0", "--db",
         "/d/hangar.sqlite3", "--server-binary", "/g/tarnovexilium", "--game-port", "20001"},
        {"--backend-service", "serve", "--game-port", "20001", "--db", "/d/hangar.sqlite3",
         "--embedded-server", "--server-binary", "/g/tarnovexilium", "--port", "0", "--local"},
    };
    for (const auto& args : orders) {
        auto command = parse(args);
        ASSERT_TRUE(command) << command.error().message;
        const auto* service = std::get_if<ServiceOptions>(&*command);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->port, 0);
        EXPECT_EQ(service->db, "/d/hangar.sqlite3");
        EXPECT_EQ(service->server_binary, "/g/tarnovexilium");
        EXPECT_EQ(service->game_port, 20001);
        EXPECT_EQ(service->releases, "");  // only a service started by hand serves releases
    }
    auto args = orders[0];
    args.insert(args.end(), {"--releases", "/r/published"});
    auto command = parse(args);
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(std::get<ServiceOptions>(*command).releases, "/r/published");
    args.back() = "";
    EXPECT_FALSE(parse(args));
}

TEST(CommandLine, GameTakesExactlyItsThreeArguments) {
    // Whatever letter case the scheme has: the launcher accepts every one of them.
    for (const char* url :
         {"http://127.0.0.1:4100", "HTTP://127.0.0.1:4100", "Https://play.test"}) {
        SCOPED_TRACE(url);
        auto command = parse({"--backend", url, "--launcher-session"});
        ASSERT_TRUE(command);
        ASSERT_TRUE(std::holds_alternative<GameOptions>(*command));
        EXPECT_EQ(std::get<GameOptions>(*command).backend_url, url);
    }
}

TEST(CommandLine, RefusesEverythingElse) {
    const std::vector<std::string_view> service = {"--backend-service",
                                                   "serve",
                                                   "--local",
                                                   "--embedded-server",
                                                   "--port",
                                                   "0",
                                                   "--db",
                                                   "/d/h.sqlite3",
                                                   "--server-binary",
                                                   "/g/t",
                                                   "--game-port",
                                                   "20001"};
    const auto service_with = [&](std::size_t at, std::string_view value) {
        auto args = service;
        args[at] = value;
        return args;
    };
    const auto service_without = [&](std::size_t at, std::size_t count) {
        auto args = service;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at),
                   args.begin() + static_cast<std::ptrdiff_t>(at + count));
        return args;
    };
    auto twice = service;
    twice.insert(twice.end(), {"--port", "1"});
    const std::vector<std::vector<std::string_view>> refused = {
        {},
        {"--help"},
        {"--backend-service"},
        {"serve", "--backend-service"},
        service_without(2, 1),   // --local
        service_without(3, 1),   // --embedded-server
        service_without(4, 2),   // --port
        service_without(6, 2),   // --db
        service_without(8, 2),   // --server-binary
        service_without(10, 2),  // --game-port
        service_without(11, 1),  // --game-port without its value
        twice,
        service_with(5, "-1"),
        service_with(5, "65536"),
        service_with(5, "80x"),
        service_with(5, "+80"),
        service_with(5, ""),
        service_with(11, "0"),
        service_with(7, ""),
        service_with(2, "--remote"),
        {"--backend", "http://127.0.0.1:4100"},
        {"--backend", "http://127.0.0.1:4100", "--launcher-session", "extra"},
        {"--launcher-session", "--backend", "http://127.0.0.1:4100"},
        {"--backend", "ftp://127.0.0.1:4100", "--launcher-session"},
        {"--backend", "127.0.0.1:4100", "--launcher-session"},
        {"--backend", "httpx://127.0.0.1:4100", "--launcher-session"},
    };
    for (const auto& args : refused) {
        std::string shown;
        for (auto arg : args) shown += std::string(arg) + " ";
        SCOPED_TRACE(shown);
        EXPECT_FALSE(parse(args).has_value());
    }
}

}  // namespace
}  // namespace tarnovexilium
