// A whole online round on one machine, the README's three commands: the stand-in game published as
// a release, its service started by hand with the folder of published releases, and the launcher
// pointed at both. Signing up, Play downloads, verifies and installs the release, and the game
// starts from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line the child writes on its standard output, or "" when it ends first.
std::string first_line(ChildProcess& child) {
    std::string line;
    char c = 0;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(OnlineRound, SignUpPlayInstallsTheReleaseAndStartsTheGameFromIt) {
    testing::TempDir dir;
    const int port = testing::unused_loopback_port();
    ASSERT_NE(port, 0);
    const std::string service = "http://127.0.0.1:" + std::to_string(port);

    // 1. The stand-in game, published.
    fs::create_directories(dir.path() / "game/bin");
    fs::copy_file(testing::built_standin(), dir.path() / "game/bin/tarnovexilium");
    const auto published = testing::run_program(
        QUARRYDON_PUBLISH_PATH,
        {(dir.path() / "game").string(), "--executable", "bin/tarnovexilium", "--url",
         service + "/releases/tarnovexilium.zip", "--out", (dir.path() / "releases").string()},
        {"PATH=/usr/bin:/bin"}, dir.path(), 60s);
    ASSERT_EQ(published.exit_code, 0) << published.err;

    // 2. Its service, with the folder of releases.
    SpawnOptions options;
    options.program = testing::built_standin();
    options.args = {"--backend-service", "serve", "--local", "--embedded-server", "--port",
                    std::to_string(port), "--db", (dir.path() / "hangar.sqlite3").string(),
                    "--server-binary", "/bin/true", "--game-port", "1",
                    "--releases", (dir.path() / "releases").string()};
    options.stdin_mode = ChildStream::null;
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::inherit;
    auto spawned = ChildProcess::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error().message;
    ChildProcess& standin = *spawned;
    struct Stop {
        ChildProcess& child;
        ~Stop() {
            ::kill(child.pid(), SIGTERM);
            (void)child.wait();
        }
    } stop{standin};
    ASSERT_NE(first_line(standin).find("\"url\":\"" + service + "\""), std::string::npos);

    // 3. The launcher, online against it.
    testing::TempDir state;
    testing::RunningLauncher launcher(
        {"--backend", service, "--manifest", service + "/releases/release-manifest.json"},
        std::nullopt,
        {{"XDG_STATE_HOME", state.path().string()}, {"TARNOVEXILIUM_DEMO_SECONDS", "0"}});
    ASSERT_TRUE(launcher.started());
    const auto signed_up = testing::act(
        launcher, "/register", R"({"password":"correct horse battery","username":"vesna"})");
    EXPECT_EQ(signed_up.value("mode", ""), "Online play") << signed_up.dump();
    EXPECT_EQ(signed_up.value("pilot", ""), "vesna") << signed_up.dump();
    EXPECT_EQ(testing::act(launcher, "/play").value("notice", ""), "Game running.");
    EXPECT_EQ(testing::status_after_exit(launcher).value("notice", ""),
              "Game closed. Ready to play.");

    // The release is installed under the archive's digest, and the game ran from it.
    const fs::path releases = state.path() / "quarrydon/versions/linux-x86_64";
    std::vector<fs::path> installed;
    for (const auto& entry : fs::directory_iterator(releases)) installed.push_back(entry.path());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(installed[0] / ".complete"));
    const std::string log = testing::read_text(state.path() / "quarrydon/game.log");
    EXPECT_NE(log.find("asset root " + installed[0].string()), std::string::npos) << log;
    EXPECT_NE(log.find("pilot vesna; demo over"), std::string::npos) << log;

    EXPECT_FALSE(testing::act(launcher, "/close").contains("error"));
    const auto exit = launcher.wait_for_exit(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace quarrydon
