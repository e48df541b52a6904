// The built launcher and the signals it gets from outside: SIGTERM (a desktop logging out), SIGHUP
// (a terminal closing, sent to its foreground process group) and SIGINT (Ctrl+C, likewise) close
// it as "/close" does, also while the game runs or an update is under way; and a launcher started
// with SIGCHLD ignored or signals blocked still sees its game end.
//
// The launcher is started through a small script: `setsid` makes it lead a process group of its
// own, so a signal can go to its group as a terminal's would, and `env` sets the signal state it
// inherits (default dispositions unless a case asks otherwise, whatever this test run inherited).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/digest.hpp"
#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;
using testing::read_text;
using testing::RunningLauncher;

// The children of a process, by each process's parent in /proc/<pid>/stat.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string stat = read_text(entry.path() / "stat");
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) found.push_back(std::stoi(name));
    }
    return found;
}

// A zombie counts as gone: it has ended and only waits for its parent.
bool process_alive(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Signal {
    const char* name;
    int number;
    bool to_group;  // as a terminal sends it: to the launcher's whole process group
};

const Signal k_signals[] = {
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, true},
    {"SIGINT", SIGINT, true},
};

void send(const Signal& signal, pid_t launcher) {
    ASSERT_EQ(::kill(signal.to_group ? -launcher : launcher, signal.number), 0);
}

class ShutdownSignals : public ::testing::Test {
protected:
    void TearDown() override {
        for (const pid_t game : games_) ::kill(game, SIGKILL);
    }

    // A launcher copy in a folder of its own, with the stand-in game beside it for local play.
    fs::path install(bool local_play) {
        const fs::path folder = dir_.path() / "install";
        if (!fs::exists(folder)) {
            fs::create_directory(folder);
            fs::copy_file(testing::built_launcher(), folder / "quarrydon-launcher");
            fs::copy_file(testing::built_standin(), folder / testing::built_standin().filename());
        }
        std::ofstream(folder / "launcher.json")
            << (local_play ? R"({"backend":"","manifest":""})" : "{}");
        return folder / "quarrydon-launcher";
    }

    // Starts the launcher with env's signal options (e.g. "--ignore-signal=CHLD").
    std::unique_ptr<RunningLauncher> start(
        bool local_play, const std::string& env_options, std::vector<std::string> args = {},
        const std::string& demo_seconds = "120") {
        const fs::path launcher = install(local_play);
        const fs::path script = dir_.path() / "start-launcher";
        std::ofstream(script) << "#!/bin/sh\nexec setsid /usr/bin/env "
                                 "--default-signal=HUP,INT,TERM "
                              << env_options << " '" << launcher.string() << "' \"$@\"\n";
        ::chmod(script.c_str(), 0755);
        auto running = std::make_unique<RunningLauncher>(
            testing::in_place, script, std::move(args),
            std::vector<std::pair<std::string, std::string>>{
                {"XDG_STATE_HOME", state_.path().string()},
                {"TARNOVEXILIUM_DEMO_SECONDS", demo_seconds}});
        EXPECT_TRUE(running->started());
        return running;
    }

    // Signs in to the local service (creating the account the first time) and starts the game;
    // the game's process number.
    pid_t play_locally(RunningLauncher& launcher, pid_t service) {
        const std::string account = R"({"password":"correct horse battery","username":"vesna"})";
        const auto signed_in = act(launcher, registered_ ? "/login" : "/register", account);
        registered_ = true;
        EXPECT_EQ(signed_in.value("signed_in", false), true) << signed_in.dump();
        EXPECT_EQ(act(launcher, "/play").value("notice", ""), "Game running.");
        for (const pid_t child : children_of(launcher.pid())) {
            if (child != service) {
                games_.push_back(child);
                return child;
            }
        }
        ADD_FAILURE() << "no game among the launcher's children";
        return -1;
    }

    pid_t only_child(pid_t launcher) {
        const auto children = children_of(launcher);
        EXPECT_EQ(children.size(), 1u);
        return children.empty() ? -1 : children.front();
    }

    testing::TempDir dir_;
    testing::TempDir state_;
    std::vector<pid_t> games_;
    bool registered_ = false;
};

TEST_F(ShutdownSignals, EachClosesLocalPlayStopsTheServiceAndLeavesTheGameRunning) {
    // The stand-in as the service, and a game that just runs: the stand-in's own game would end
    // by itself when it found the service gone before it had checked its session.
    const fs::path standin = install(true).parent_path() / testing::built_standin().filename();
    const fs::path game_script = dir_.path() / "game";
    std::ofstream(game_script) << "#!/bin/sh\nif [ \"$1\" = --backend-service ]; then exec '"
                               << standin.string() << "' \"$@\"; fi\nexec sleep 120\n";
    ::chmod(game_script.c_str(), 0755);
    for (const Signal& signal : k_signals) {
        SCOPED_TRACE(signal.name);
        auto launcher = start(true, "", {"--game", game_script.string()});
        ASSERT_TRUE(launcher->started());
        const pid_t service = only_child(launcher->pid());
        const pid_t game = play_locally(*launcher, service);
        ASSERT_GT(game, 0);

        // While the game runs "/close" is refused; a signal is not.
        send(signal, launcher->pid());
        const auto sent = std::chrono::steady_clock::now();
        const auto exit = launcher->wait_for_exit(20s);
        ASSERT_TRUE(exit.has_value()) << "still running after the signal";
        EXPECT_EQ(exit->code, 0) << launcher->rest_of_output();
        EXPECT_EQ(launcher->rest_of_output().find("Quarrydon launcher:"), std::string::npos);
        // The service took its stop request (or, in the terminal's group, the signal itself): one
        // that took neither is killed only after 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 4500ms);
        EXPECT_TRUE(gone_within(service, 2s));
        // The game is in a process group of its own, so even the terminal's signal missed it.
        EXPECT_TRUE(process_alive(game));
        EXPECT_EQ(::getpgid(game), game);
        ::kill(game, SIGKILL);
        EXPECT_TRUE(gone_within(game, 10s));
    }
}

// The stop request itself, as the service receives it, after a signal. The service here is a
// script whose readiness record points at a recording server; it takes no stop and is killed.
TEST_F(ShutdownSignals, TheLocalServiceGetsItsStopRequest) {
    testing::FakeAccountService backend;
    const fs::path service = dir_.path() / "service";
    std::ofstream(service) << "#!/bin/sh\n"
                           << "echo '{\"shutdown_token\":\"stop-51c\",\"url\":\""
                           << backend.base_url() << "\"}'\nexec sleep 60\n";
    ::chmod(service.c_str(), 0755);
    auto launcher = start(true, "", {"--game", service.string()});
    ASSERT_TRUE(launcher->started());
    const pid_t service_pid = only_child(launcher->pid());

    send(k_signals[0], launcher->pid());
    const auto exit = launcher->wait_for_exit(20s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    EXPECT_FALSE(process_alive(service_pid));
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/local/shutdown");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stop-51c");
    EXPECT_EQ(requests[0].body, "{}");
}

// Started by a parent that ignores SIGCHLD (and, in one case, blocks SIGTERM), the launcher still
// sees its game end and closes at once, by "/close" or by a signal.
TEST_F(ShutdownSignals, ParentsSignalStateDoesNotWedgeTheLauncher) {
    struct Case {
        const char* name;
        const char* env_options;
        bool by_signal;
    };
    const Case cases[] = {
        {"SIGCHLD ignored, /close", "--ignore-signal=CHLD", false},
        {"SIGCHLD ignored, SIGTERM blocked, SIGTERM", "--ignore-signal=CHLD --block-signal=TERM",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto launcher = start(true, c.env_options, {}, "0");
        ASSERT_TRUE(launcher->started());
        const pid_t service = only_child(launcher->pid());
        ASSERT_GT(service, 0);
        // The launcher put its signal state right, and the service did not get SIGCHLD ignored
        // either (it blocks signals of its own, so its mask tells nothing).
        const auto signals = [](pid_t pid, const std::string& key) {
            const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
            const auto at = status.find(key + ":\t");
            return at == std::string::npos
                       ? ~0ULL
                       : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
        };
        const auto sigchld = 1ULL << (SIGCHLD - 1);
        EXPECT_EQ(signals(launcher->pid(), "SigBlk"), 0u);
        EXPECT_EQ(signals(launcher->pid(), "SigIgn") & sigchld, 0u);
        EXPECT_EQ(signals(service, "SigIgn") & sigchld, 0u);

        play_locally(*launcher, service);
        const auto ended = testing::status_after_exit(*launcher);
        EXPECT_EQ(ended.value("running", true), false) << ended.dump();
        EXPECT_EQ(ended.value("notice", ""), "Game closed. Ready to play.");

        const auto closing = std::chrono::steady_clock::now();
        if (c.by_signal)
            send(k_signals[0], launcher->pid());
        else
            EXPECT_FALSE(act(*launcher, "/close").contains("error"));
        const auto exit = launcher->wait_for_exit(20s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->code, 0) << launcher->rest_of_output();
        // The service's stop went through: it was not given 5 s and then killed.
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 4500ms);
        EXPECT_TRUE(gone_within(service, 2s));
    }
}

// An update under way when a signal comes is abandoned at once, although its server has gone
// quiet, and its staging folder goes with it.
TEST_F(ShutdownSignals, EachAbandonsAnUpdateAndRemovesItsStagingFolder) {
    testing::FakeAccountService service;
    service.answer_sign_in("/v1/auth/login", "tok-123", "Kite");
    service.answer("/v1/hangar", {});
    testing::ReleaseServer server;
    std::string noise(256 * 1024, '\0');
    std::uint32_t seed = 7;
    for (char& byte : noise) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    const std::string archive = testing::build_zip(
        {testing::zip_file("bin/game", "#!/bin/sh\n", 0100755), testing::zip_file("data", noise)});
    const std::string digest = testing::sha256_hex(archive);
    server.answer(
        "/manifest.json",
        {.body = R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" +
                 server.url("/release.zip") + R"(","sha256":")" + digest + R"(","size":)" +
                 std::to_string(archive.size()) + R"(,"executable":"bin/game"}}})"});
    const fs::path releases = state_.path() / "quarrydon" / "versions" / "linux-x86_64";
    const auto staged_download = [&]() -> std::uintmax_t {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(releases, missing)) {
            if (!entry.path().filename().string().starts_with(".incoming-")) continue;
            std::error_code none;
            const auto size = fs::file_size(entry.path() / "download.zip", none);
            return none ? 0 : size;
        }
        return 0;
    };
    const auto staging_folders = [&] {
        std::vector<std::string> found;
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(releases, missing))
            if (entry.path().filename().string().starts_with(".incoming-"))
                found.push_back(entry.path().filename().string());
        return found;
    };

    for (const Signal& signal : k_signals) {
        SCOPED_TRACE(signal.name);
        // A few pieces, then silence until this case is over (each connection keeps the flag of
        // its own case, so one that is still sending its rest never stalls the next).
        auto released = std::make_shared<std::atomic<bool>>(false);
        server.answer(
            "/release.zip",
            {.body = archive, .piece = 4096, .between_pieces = [released](std::size_t sent) {
                 while (sent >= 3 * 4096 && !*released) std::this_thread::sleep_for(10ms);
             }});
        auto launcher =
            start(false, "",
                  {"--backend", service.base_url(), "--manifest", server.url("/manifest.json")},
                  "120");
        ASSERT_TRUE(launcher->started());
        ASSERT_EQ(act(*launcher, "/login", R"({"password":"pw","username":"vesna"})")
                      .value("signed_in", false),
                  true);
        std::thread play([&] {
            (void)testing::post_action(launcher->port(), launcher->host(), launcher->token(),
                                       "/play");
        });
        for (int i = 0; i < 2000 && staged_download() < 3 * 4096; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(staged_download(), 3u * 4096) << "the download never got under way";

        send(signal, launcher->pid());
        const auto exit = launcher->wait_for_exit(20s);
        *released = true;
        play.join();
        ASSERT_TRUE(exit.has_value()) << "still running after the signal";
        EXPECT_EQ(exit->code, 0) << launcher->rest_of_output();
        EXPECT_EQ(staging_folders(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(releases / digest));
    }
}

}  // namespace
}  // namespace quarrydon
