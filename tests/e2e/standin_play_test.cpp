// Local play from start to end with the stand-in game beside the launcher, as a player would
// have it: create an account, sign in, play, see how the game ended, close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/user_data_dir.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;
using testing::read_text;
using testing::RunningLauncher;
using testing::status_after_exit;

// The children of a process, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    // By each process's parent in /proc/<pid>/stat: the per-thread "children" lists miss a child
    // for a moment when the thread that started it ends and it passes to another thread.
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

TEST(StandinPlay, FromNewAccountToClose) {
    testing::TempDir state;
    struct Case {
        const char* exit_status;
        const char* notice;
    };
    const Case cases[] = {
        {"0", "Game closed. Ready to play."},
        {"3",
         "Game exited with an error. Check game.log in your user data folder for a crash report."},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_status);
        RunningLauncher launcher({}, R"({"backend":"","manifest":""})",
                                 {{"XDG_STATE_HOME", state.path().string()},
                                  {"TARNOVEXILIUM_DEMO_SECONDS", "0"},
                                  {"TARNOVEXILIUM_EXIT_STATUS", c.exit_status}},
                                 {testing::built_standin()});
        ASSERT_TRUE(launcher.started());
        const auto services = children_of(launcher.pid());
        ASSERT_EQ(services.size(), 1u);

        const std::string account = R"({"password":"correct horse battery","username":"vesna"})";
        // The database lives on between runs: the account is created once and signed in after.
        const auto signed_in = act(launcher, first ? "/register" : "/login", account);
        first = false;
        ASSERT_EQ(signed_in.value("signed_in", false), true) << signed_in.dump();
        EXPECT_EQ(signed_in.value("mode", ""), "Local play");
        EXPECT_EQ(signed_in.value("pilot", ""), "vesna");

        EXPECT_EQ(act(launcher, "/play").value("notice", ""), "Game running.");
        const auto status = status_after_exit(launcher);
        EXPECT_EQ(status.value("notice", ""), c.notice);

        const auto closing = std::chrono::steady_clock::now();
        EXPECT_FALSE(act(launcher, "/close").contains("error"));
        const auto exit = launcher.wait_for_exit(15s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->code, 0);
        // The service took the stop request, which it checks for its path and shutdown token: a
        // refused one is killed only after 5 s. Nothing of the run is left.
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(services[0])));
    }
    const fs::path data = state.path() / "quarrydon";
    EXPECT_TRUE(fs::exists(data / "hangar.sqlite3"));
    const std::string log = read_text(data / "game.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

TEST(StandinPlay, AnEmptyStateHomeIsTheLaunchersWorkingFolderForTheGameToo) {
    // Installed in one folder, started from another: both the database and the crash log belong
    // under the working folder the launcher was started from.
    testing::TempDir install;
    fs::copy_file(testing::built_launcher(), install.path() / "quarrydon-launcher");
    fs::copy_file(testing::built_standin(), install.path() / testing::built_standin().filename());
    std::ofstream(install.path() / "launcher.json") << R"({"backend":"","manifest":""})";
    RunningLauncher launcher(testing::in_place, install.path() / "quarrydon-launcher", {},
                             {{"XDG_STATE_HOME", ""},
                              {"TARNOVEXILIUM_DEMO_SECONDS", "0"},
                              {"TARNOVEXILIUM_EXIT_STATUS", "3"}});
    ASSERT_TRUE(launcher.started());
    const auto signed_in =
        act(launcher, "/register", R"({"password":"correct horse battery","username":"vesna"})");
    ASSERT_EQ(signed_in.value("signed_in", false), true) << signed_in.dump();
    EXPECT_EQ(act(launcher, "/play").value("notice", ""), "Game running.");
    EXPECT_EQ(status_after_exit(launcher).value("notice", ""),
              "Game exited with an error. Check game.log in your user data folder for a crash "
              "report.");
    EXPECT_FALSE(act(launcher, "/close").contains("error"));
    ASSERT_TRUE(launcher.wait_for_exit(15s).has_value());

    const fs::path data = launcher.folder() / "quarrydon";
    EXPECT_TRUE(fs::exists(data / "hangar.sqlite3"));
    EXPECT_NE(read_text(data / "game.log").find("exit status 3"), std::string::npos)
        << read_text(data / "game.log");
    EXPECT_FALSE(fs::exists(install.path() / "quarrydon"));
}

// The process's umask for as long as it lives, then the one before.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

TEST(StandinPlay, LocalPlayUnderAUmaskThatLetsThePrivateGroupWrite) {
    // Distributions with a group per user give players umask 002. The user data folder may then
    // be the player's group's to write to, whoever made it first: the game writing a crash report
    // before the launcher ever ran, or an older game that made it 0775.
    auto facts = group_facts(::geteuid(), ::getegid());
    if (!facts || !is_private_group(*facts))
        GTEST_SKIP() << "this user's primary group is not a private group of its own";
    const ScopedUmask umask(002);
    struct Case {
        const char* name;
        std::function<void(const fs::path& state_home)> lay_out;
        mode_t mode;  // of the folder before the launcher starts
    };
    const Case cases[] = {
        {"the game wrote its crash report first",
         [](const fs::path& state_home) {
             // Refused at once (no asset root), with a line in game.log.
             const auto run = testing::run_program(
                 testing::built_standin(),
                 {"--backend", "http://127.0.0.1:9", "--launcher-session"},
                 {"XDG_STATE_HOME=" + state_home.string()}, state_home.parent_path());
             EXPECT_EQ(run.exit_code, 4) << run.err;
         },
         0700},
        {"a group-writable folder from before",
         [](const fs::path& state_home) { fs::create_directories(state_home / "quarrydon"); },
         0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path state_home = dir.path() / "state";
        c.lay_out(state_home);
        const fs::path data = state_home / "quarrydon";
        EXPECT_EQ(mode_of(data), c.mode);
        if (c.mode == 0700) {
            EXPECT_EQ(mode_of(data / "game.log"), 0600u);
        }

        RunningLauncher launcher({}, R"({"backend":"","manifest":""})",
                                 {{"XDG_STATE_HOME", state_home.string()}},
                                 {testing::built_standin()});
        ASSERT_TRUE(launcher.started()) << launcher.rest_of_output();
        const std::string account = R"({"password":"correct horse battery","username":"vesna"})";
        const auto signed_in = act(launcher, "/register", account);
        EXPECT_EQ(signed_in.value("mode", ""), "Local play");
        EXPECT_EQ(signed_in.value("signed_in", false), true) << signed_in.dump();
        EXPECT_FALSE(act(launcher, "/close").contains("error"));
        ASSERT_TRUE(launcher.wait_for_exit(15s).has_value());
        EXPECT_EQ(mode_of(data / "hangar.sqlite3"), 0600u);
    }
}

// Whether the process has ended (a zombie counts: it only waits for its parent).
bool has_ended(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

TEST(StandinPlay, NothingGoesToTheServicesAddressOnceItHasEnded) {
    testing::TempDir state;
    RunningLauncher launcher({}, R"({"backend":"","manifest":""})",
                             {{"XDG_STATE_HOME", state.path().string()}},
                             {testing::built_standin()});
    ASSERT_TRUE(launcher.started());
    const auto services = children_of(launcher.pid());
    ASSERT_EQ(services.size(), 1u);
    const std::string account = R"({"password":"correct horse battery","username":"vesna"})";
    ASSERT_EQ(act(launcher, "/register", account).value("signed_in", false), true);
    const std::string backend = act(launcher, "/status").value("backend", "");
    const int port = std::stoi(backend.substr(backend.rfind(':') + 1));

    // The service dies, and another program takes its port.
    ASSERT_EQ(::kill(services[0], SIGKILL), 0);
    for (int i = 0; i < 500 && !has_ended(services[0]); ++i) std::this_thread::sleep_for(10ms);
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The port is free once the last of the service's threads has gone, a moment after its
    // main thread.
    int bound = -1;
    for (int i = 0; i < 200 && bound != 0; ++i) {
        bound = ::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (bound != 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(bound, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(taken.get(), 16), 0);

    for (const auto& [action, body] : {std::pair{"/play", "{}"}, std::pair{"/logout", "{}"},
                                       std::pair{"/login", account.c_str()}}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(act(launcher, action, body).value("error", ""),
                  "Cannot reach the account service. Please retry.");
    }
    EXPECT_FALSE(act(launcher, "/close").contains("error"));
    ASSERT_TRUE(launcher.wait_for_exit(15s).has_value());
    pollfd pending{taken.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "something was sent to the service's address";
}

// Every process below pid, the pid itself excluded.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<pid_t> found = children_of(pid);
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::error_code gone;
        if (!fs::exists("/proc/" + std::to_string(found[i]), gone)) continue;
        for (pid_t grandchild : children_of(found[i])) found.push_back(grandchild);
    }
    return found;
}

// Whether text holds 32 or more hexadecimal digits in a row.
bool has_token_shape(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        run = hex ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

TEST(StandinPlay, TheSessionTokenIsInNoCommandLineAndNotInTheGameLog) {
    // The test never learns the token itself (the launcher keeps it), so it looks for anything
    // shaped like one: the stand-in's session tokens are 64 hexadecimal digits.
    testing::TempDir state;
    RunningLauncher launcher(
        {}, R"({"backend":"","manifest":""})",
        {{"XDG_STATE_HOME", state.path().string()}, {"TARNOVEXILIUM_DEMO_SECONDS", "3"}},
        {testing::built_standin()});
    ASSERT_TRUE(launcher.started());
    const auto signed_in =
        act(launcher, "/register", R"({"password":"correct horse battery","username":"vesna"})");
    ASSERT_EQ(signed_in.value("signed_in", false), true) << signed_in.dump();
    ASSERT_EQ(act(launcher, "/play").value("notice", ""), "Game running.");

    const auto running = descendants_of(launcher.pid());
    EXPECT_EQ(running.size(), 2u);  // the local service and the game
    for (pid_t pid : running) {
        std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        SCOPED_TRACE(cmdline);
        EXPECT_FALSE(has_token_shape(cmdline));
    }

    EXPECT_EQ(status_after_exit(launcher).value("notice", ""), "Game closed. Ready to play.");
    EXPECT_FALSE(act(launcher, "/close").contains("error"));
    ASSERT_TRUE(launcher.wait_for_exit(15s).has_value());
    const std::string log = read_text(state.path() / "quarrydon" / "game.log");
    EXPECT_FALSE(log.empty());
    EXPECT_FALSE(has_token_shape(log)) << log;
    EXPECT_FALSE(has_token_shape(launcher.rest_of_output()));
}

}  // namespace
}  // namespace quarrydon
