// The stand-in game's window under Xvfb: it shows the pilot, and "Leave" or the window manager's
// close ends the game with status 0; and a whole online round with the game's window: published
// release, its service started by hand, the launcher, sign-up, Play, the game's window, Leave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_account_service.hpp"
#include "support/online_round.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"
#include "window/xvfb_session.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::XvfbSession;

// The anchors make the pattern match this whole title alone, so the launcher's own window on the
// same display is not taken for the game's.
constexpr const char* k_title = "^Quarrydon stand-in game$";
// Where "Leave" is drawn in the game's window.
constexpr int k_leave_x = 78;
// Both are offsets inside the window, passed to click with its id. If the game's layout moves the
// button, these must move with it.
constexpr int k_leave_y = 124;

// Polls every 50 ms rather than blocking, so a game that never ends fails the test instead of
// hanging it. Empty means the limit passed without an exit being seen.
std::optional<ExitStatus> wait_for_exit(ChildProcess& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child.try_wait();
        // Two layers: the outer is empty when the query failed, the inner while the child still
        // runs. Either way the loop tries again.
        if (status && *status) return **status;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The display, folder and service are declared before the game and so outlive it. TearDown runs
// before any of them is destroyed, so a game left over from a failed assertion is ended while they
// still exist.
class StandinWindow : public ::testing::Test {
protected:
    XvfbSession x;
    testing::TempDir dir;
    testing::FakeAccountService service;
    std::optional<ChildProcess> game;

    void TearDown() override {
        // A failed query counts as still running, so the child is killed and then reaped.
        if (game && !game->try_wait().value_or(std::nullopt)) {
            (void)game->kill();
            (void)game->wait();
        }
    }

    // The game, as the launcher starts it, with the session on its standard input.
    void start_game() {
        ASSERT_TRUE(x.ready());
        // Scripted before the spawn, because the game may ask as soon as it runs. The name returns
        // in the log line checked later.
        service.answer("/v1/hangar", {200, R"({"pilot":"Kite"})"});
        SpawnOptions options;
        options.program = testing::built_standin();
        options.args = {"--backend", service.base_url(), "--launcher-session"};
        options.working_dir = dir.path();
        // The state folder set here decides where the test finds game.log: state/quarrydon under
        // the temporary folder.
        options.env_overrides = {{"DISPLAY", x.display()},
                                 {"BEVY_ASSET_ROOT", dir.path().string()},
                                 {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                 {"TARNOVEXILIUM_DEMO_SECONDS", "60"}};
        options.stdin_mode = ChildStream::pipe;
        options.stdout_mode = ChildStream::null;
        options.stderr_mode = ChildStream::inherit;
        auto spawned = ChildProcess::spawn(options);
        ASSERT_TRUE(spawned) << spawned.error().message;
        game = std::move(*spawned);
        const std::string session = "tok-1\n";
        // Six bytes fit in an empty pipe at once, so a short count means a real failure.
        ASSERT_EQ(::write(game->stdin_pipe().get(), session.data(), session.size()),
                  static_cast<ssize_t>(session.size()));
        // Closing the write end gives the game end of file after the one line.
        game->stdin_pipe().reset();
    }
};

TEST_F(StandinWindow, LeavingOrClosingTheWindowEndsTheGameWithStatusZero) {
    for (const bool by_button : {true, false}) {
        SCOPED_TRACE(by_button ? "Leave" : "the window manager's close");
        start_game();
        const auto window = x.shown_window(k_title);
        ASSERT_TRUE(window);
        std::this_thread::sleep_for(300ms);  // its first frames drawn
        if (by_button)
            ASSERT_TRUE(x.click(*window, k_leave_x, k_leave_y));
        else
            ASSERT_TRUE(x.request_close(*window));
        const auto exit = wait_for_exit(*game, 10s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->code, 0);
        const std::string log = testing::read_text(dir.path() / "state/quarrydon/game.log");
        EXPECT_NE(log.rfind("pilot Kite; left by the player; ended "), std::string::npos) << log;
        // Drops the ended child, so the next round starts with none and TearDown has nothing left
        // to kill.
        game.reset();
    }
}

TEST_F(StandinWindow, AWholeOnlineRoundEndsWithTheGamesWindow) {
    ASSERT_TRUE(x.ready());
    testing::OnlineRoundService round(dir.path());
    ASSERT_TRUE(round.ready());

    // A folder apart from the one the round's service was given, so game.log below comes from this
    // launcher's game.
    testing::TempDir state;
    testing::RunningLauncher launcher(
        {"--backend", round.base_url(), "--manifest", round.manifest_url()}, std::nullopt,
        {{"XDG_STATE_HOME", state.path().string()}, {"DISPLAY", x.display()}});
    ASSERT_TRUE(launcher.started());
    // A refused sign-up has no "pilot", so value() yields "" and the comparison fails with a
    // readable message.
    EXPECT_EQ(testing::act(launcher, "/register",
                           R"({"password":"correct horse battery","username":"vesna"})")
                  .value("pilot", ""),
              "vesna");
    EXPECT_EQ(testing::act(launcher, "/play").value("notice", ""), "Game running.");
    const auto window = x.shown_window(k_title);
    ASSERT_TRUE(window);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x.click(*window, k_leave_x, k_leave_y));
    EXPECT_EQ(testing::status_after_exit(launcher).value("notice", ""),
              "Game closed. Ready to play.");
    const std::string log = testing::read_text(state.path() / "quarrydon/game.log");
    EXPECT_NE(log.find("pilot vesna; left by the player; ended "), std::string::npos) << log;
    EXPECT_NE(log.find("with exit status 0"), std::string::npos) << log;
    EXPECT_FALSE(testing::act(launcher, "/close").contains("error"));
    // Checks only that the launcher ends within 15 s, not its status.
    EXPECT_TRUE(launcher.wait_for_exit(15s).has_value());
}

}  // namespace
}  // namespace quarrydon
