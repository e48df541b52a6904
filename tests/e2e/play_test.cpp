// "/play" through the built launcher: the game's launch contract (arguments, folder, asset root,
// the session on standard input), how its end is reported, and what stops it from starting. The
// game is a small shell script that writes down what it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;
using testing::FakeAccountService;
using testing::read_text;
using testing::RunningLauncher;
using testing::status_after_exit;

constexpr const char* k_error_notice =
    "Game exited with an error. Check game.log in your user data folder for a crash report.";

// Writes an executable shell script.
fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

class Play : public ::testing::Test {
protected:
    testing::TempDir dir;
    FakeAccountService service;
    fs::path record = dir.path() / "record";
    fs::path pid_file = dir.path() / "game.pid";

    // A game outlives the launcher by design; the test ends it.
    void TearDown() override {
        const std::string pid = read_text(pid_file);
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }

    void SetUp() override {
        service.answer_sign_in("/v1/auth/login", "tok-123", "Kite");
        service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    }

    // A game that writes down its arguments, folder, asset root and first input line, then runs
    // the given shell commands.
    fs::path game(const std::string& then) {
        return write_script(
            dir.path() / "game",
            "echo $$ > '" + pid_file.string() +
                "'\n"
                "{ printf '%s\\n' \"$@\"; pwd; printf '%s\\n' \"$BEVY_ASSET_ROOT\"; "
                "IFS= read -r line; printf '%s|\\n' \"$line\"; } > '" +
                record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                "'\n" + then + "\n");
    }

    std::unique_ptr<RunningLauncher> start(const fs::path& game_path) {
        // No manifest: the game starts as it stands.
        return std::make_unique<RunningLauncher>(
            std::vector<std::string>{"--backend", service.base_url() + "/", "--game",
                                     game_path.string()},
            R"({"manifest":""})");
    }

    static void sign_in(RunningLauncher& launcher) {
        ASSERT_EQ(act(launcher, "/login", R"({"password":"pw","username":"vesna"})")
                      .value("signed_in", false),
                  true);
    }

    void wait_for_record() {
        for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST_F(Play, StartsTheGameByItsContract) {
    auto launcher = start(game("exec sleep 30"));
    ASSERT_TRUE(launcher->started());
    sign_in(*launcher);
    const auto reply = act(*launcher, "/play");
    EXPECT_EQ(reply.value("notice", ""), "Game running.");
    EXPECT_EQ(reply.value("running", false), true);
    wait_for_record();
    // The backend without its trailing slash, the launcher's own folder (the game's default
    // folder) as working folder and asset root, and the session as the only input line.
    const std::string text = read_text(record);
    const std::string expected_head = "--backend\n" + service.base_url() + "\n--launcher-session\n";
    EXPECT_TRUE(text.starts_with(expected_head)) << text;
    EXPECT_TRUE(text.ends_with("tok-123|\n")) << text;
    const std::string folder = launcher->folder().string();
    EXPECT_EQ(text, expected_head + folder + "\n" + folder + "\ntok-123|\n");

    // While it runs, account changes are refused and the next "/play" too.
    for (const char* action : {"/play", "/logout", "/login", "/password", "/close"}) {
        SCOPED_TRACE(action);
        EXPECT_TRUE(act(*launcher, action).contains("error"));
    }
    EXPECT_EQ(act(*launcher, "/status").value("running", false), true);
}

TEST_F(Play, TheGameGetsNoDescriptorButItsStandardStreams) {
    // Whoever started the launcher left a descriptor open without close-on-exec.
    testing::TempDir install;
    fs::copy_file(testing::built_launcher(), install.path() / "quarrydon-launcher");
    std::ofstream(install.path() / "launcher.json") << R"({"manifest":""})";
    const fs::path starter =
        write_script(install.path() / "start-with-open-descriptor",
                     "exec 7<\"$0\"\nexec \"${0%/*}/quarrydon-launcher\" \"$@\"\n");
    const fs::path listing = dir.path() / "descriptors";
    RunningLauncher launcher(testing::in_place, starter,
                             {"--backend", service.base_url(), "--game",
                              game("exec ls /proc/self/fd > '" + listing.string() + "'").string()});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/fd/7"), starter);
    sign_in(launcher);
    EXPECT_EQ(act(launcher, "/play").value("notice", ""), "Game running.");
    status_after_exit(launcher);  // ls has written its list
    // ls's own listing descriptor is the only one past the standard streams.
    std::istringstream numbers(read_text(listing.string()));
    std::vector<int> above_standard;
    for (int fd = 0; numbers >> fd;)
        if (fd > 2) above_standard.push_back(fd);
    EXPECT_EQ(above_standard.size(), 1u) << read_text(listing.string());
}

TEST_F(Play, SignInPlayAndSignOutKeepToOneConnection) {
    // The service keeps connections open, as servers do; so does the launcher: the three account
    // requests go over the connection the first one opened (one TLS handshake for the online
    // service instead of three).
    service.answer("/v1/auth/logout", {});
    auto launcher = start(game("exit 0"));
    ASSERT_TRUE(launcher->started());
    sign_in(*launcher);
    EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
    status_after_exit(*launcher);
    EXPECT_EQ(act(*launcher, "/logout").value("notice", ""), "Signed out.");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.client_port, requests[0].client_port) << request.path;
}

// The soft limit of one kind in /proc/<pid>/limits ("Max core file size  SOFT  HARD  bytes").
std::string soft_limit(const std::string& limits, std::string_view name) {
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name)) continue;
        std::istringstream words(line.substr(name.size()));
        std::string soft;
        words >> soft;
        return soft;
    }
    return "<none>";
}

TEST_F(Play, TheGameGetsTheLimitsTheLauncherWasGiven) {
    // Limits of the test's own choosing, handed to the launcher at its start: the launcher keeps
    // no core file (it holds the password and session) and changes nothing else.
    rlimit core{}, files{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if ((core.rlim_max != RLIM_INFINITY && core.rlim_max < 4096) || files.rlim_max < 1000)
        GTEST_SKIP() << "the hard limits leave no room for the test's own";
    const rlimit some_core{4096, core.rlim_max}, some_files{1000, files.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &some_core), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &some_files), 0);
    const fs::path limits = dir.path() / "limits";
    // The sanitizers would set the core limit to 0 themselves, before the launcher's code runs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const testing::ScopedEnv asan_core(
        "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":disable_coredump=0");
    const testing::ScopedEnv tsan_core(
        "TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + " disable_coredump=0");
    auto launcher = start(game("exec cat /proc/self/limits > '" + limits.string() + "'"));
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_TRUE(launcher->started());

    const std::string own = read_text("/proc/" + std::to_string(launcher->pid()) + "/limits");
    EXPECT_EQ(soft_limit(own, "Max core file size"), "0");
    EXPECT_EQ(soft_limit(own, "Max open files"), "1000");
    sign_in(*launcher);
    EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
    status_after_exit(*launcher);
    const std::string games = read_text(limits);
    EXPECT_EQ(soft_limit(games, "Max core file size"), "4096");
    EXPECT_EQ(soft_limit(games, "Max open files"), "1000");
}

TEST_F(Play, ReportsHowTheGameEnded) {
    struct Case {
        const char* then;
        const char* notice;
    };
    const Case cases[] = {
        {"exit 0", "Game closed. Ready to play."},
        {"exit 3", k_error_notice},
        {"kill -9 $$", k_error_notice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        fs::remove(record);
        auto launcher = start(game(c.then));
        ASSERT_TRUE(launcher->started());
        sign_in(*launcher);
        // A game that ends at once still counts as started; the next action reports its end.
        EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
        const auto status = status_after_exit(*launcher);
        EXPECT_EQ(status.value("running", true), false);
        EXPECT_EQ(status.value("notice", ""), c.notice);
        // The game is gone, so the launcher may close.
        EXPECT_FALSE(act(*launcher, "/close").contains("error"));
        EXPECT_TRUE(launcher->wait_for_exit(5s).has_value());
    }
}

TEST_F(Play, FailuresBeforeTheStart) {
    auto launcher = start(dir.path() / "missing-game");
    ASSERT_TRUE(launcher->started());
    sign_in(*launcher);
    EXPECT_EQ(act(*launcher, "/play").value("error", ""), "Start game: No such file or directory");
    EXPECT_EQ(act(*launcher, "/status").value("running", true), false);

    // The service ends the session: the account is signed out before the message comes back.
    service.answer("/v1/hangar", {401, R"({"error":"gone"})", "application/json", {}, 0ms});
    EXPECT_EQ(act(*launcher, "/play").value("error", ""), "Session expired. Please sign in.");
    const auto status = act(*launcher, "/status");
    EXPECT_EQ(status.value("signed_in", true), false);
    EXPECT_EQ(status.value("notice", ""), "Session expired. Please sign in.");
}

TEST_F(Play, SessionNeverOnACommandLine) {
    auto launcher = start(game("exec sleep 30"));
    ASSERT_TRUE(launcher->started());
    sign_in(*launcher);
    act(*launcher, "/play");
    wait_for_record();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = read_text(entry.path() / "cmdline");
        EXPECT_EQ(cmdline.find("tok-123"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(launcher->rest_of_output().find("tok-123"), std::string::npos);
}

}  // namespace
}  // namespace quarrydon
