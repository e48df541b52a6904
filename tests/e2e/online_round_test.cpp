// A whole online round on one machine, the README's commands: the stand-in game published as a
// signed release, its service started by hand with the folder of published releases, and the
// launcher pointed at both with the studio's key in launcher.json. Signing up, Play checks the
// manifest's signature, downloads, verifies and installs the release, and the game starts from it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/online_round.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OnlineRound, SignUpPlayInstallsTheReleaseAndStartsTheGameFromIt) {
    testing::TempDir dir;
    testing::OnlineRoundService service(dir.path());
    ASSERT_TRUE(service.ready());

    testing::TempDir state;
    testing::RunningLauncher launcher(
        {"--backend", service.base_url(), "--manifest", service.manifest_url()},
        R"({"release_key":")" + service.release_key() + R"("})",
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

TEST(OnlineRound, ALauncherWithAnotherKeyInstallsNothing) {
    testing::TempDir dir;
    testing::OnlineRoundService service(dir.path());
    ASSERT_TRUE(service.ready());

    // A key of the right form that did not sign this release.
    testing::TempDir state;
    testing::RunningLauncher launcher(
        {"--backend", service.base_url(), "--manifest", service.manifest_url()},
        R"({"release_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="})",
        {{"XDG_STATE_HOME", state.path().string()}, {"TARNOVEXILIUM_DEMO_SECONDS", "0"}});
    ASSERT_TRUE(launcher.started());
    testing::act(launcher, "/register",
                 R"({"password":"correct horse battery","username":"vesna"})");
    EXPECT_EQ(testing::act(launcher, "/play").value("error", ""),
              "Update could not be verified; the installed game is unchanged.");
    EXPECT_FALSE(fs::exists(state.path() / "quarrydon/versions"));
    EXPECT_FALSE(testing::act(launcher, "/close").contains("error"));
    EXPECT_TRUE(launcher.wait_for_exit(15s).has_value());
}

}  // namespace
}  // namespace quarrydon
