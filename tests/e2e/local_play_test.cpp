// Local play through the built launcher, with small shell scripts standing in for the game's
// service mode: what the service is started with, every way its readiness line can go wrong, the
// stop at the end, and a launcher that is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_account_service.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::body_of;
using testing::post_action;
using testing::read_text;
using testing::RunningLauncher;

bool process_alive(pid_t pid) {
    // A zombie counts as gone: it has ended and only waits for its parent.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const std::size_t close = stat.rfind(')');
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

class LocalPlay : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path state_home = dir.path() / "state";
    fs::path pid_file = dir.path() / "service.pid";
    fs::path args_file = dir.path() / "service.args";
    fs::path holder_file = dir.path() / "holder.pid";

    // The service: writes down its pid, arguments and folder, then runs body.
    fs::path service(const std::string& body) {
        const fs::path path = dir.path() / "tarnovexilium";
        std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\n"
                            << "{ printf '%s\\n' \"$@\"; pwd; } > '" << args_file.string() << "'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    pid_t service_pid() {
        for (int i = 0; i < 300 && read_text(pid_file).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        const std::string text = read_text(pid_file);
        return text.empty() ? -1 : std::stoi(text);
    }

    void TearDown() override {
        for (const fs::path& file : {pid_file, holder_file}) {
            const std::string pid = read_text(file);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
    }

    // A failing start-up: the launcher's one failure line.
    testing::ProgramRun run_failing(const fs::path& game) {
        const fs::path launcher = dir.path() / "quarrydon-launcher";
        if (!fs::exists(launcher)) fs::copy_file(testing::built_launcher(), launcher);
        std::ofstream(dir.path() / "launcher.json") << R"({"backend":"","manifest":""})";
        return testing::run_program(launcher, {"--no-open", "--game", game.string()},
                                    {"XDG_STATE_HOME=" + state_home.string(), "PATH=/usr/bin:/bin"},
                                    dir.path(), 40s);
    }
};

TEST_F(LocalPlay, ReadinessFailures) {
    const std::string port = std::to_string(testing::unused_loopback_port());
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {"exits at once", "exit 0", "Local backend did not become ready."},
        {"not JSON", "echo 'listening on 9'; exec sleep 30", "Local backend did not become ready."},
        {"not UTF-8", "printf '{\"url\":\"\\377\"}\\n'; exec sleep 30",
         "Local backend did not become ready."},
        {"no shutdown token", "echo '{\"url\":\"http://127.0.0.1:" + port + "\"}'; exec sleep 30",
         "Local backend did not become ready."},
        {"url not a string", "echo '{\"url\":9,\"shutdown_token\":\"s\"}'; exec sleep 30",
         "Local backend did not become ready."},
        {"endless line", "head -c 200000 /dev/zero | tr '\\000' a; exec sleep 30",
         "Local backend did not become ready."},
        {"plain http off loopback",
         "echo '{\"url\":\"http://10.0.0.1:9\",\"shutdown_token\":\"s\"}'; exec sleep 30",
         "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
        {"not a URL", "echo '{\"url\":\"nowhere\",\"shutdown_token\":\"s\"}'; exec sleep 30",
         "Invalid backend URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pid_file);
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_failing(service(c.body));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, std::string("Quarrydon launcher: ") + c.message + "\n");
        EXPECT_EQ(run.out, "");
        // None of these waits for the 20 s limit, and none leaves the service behind.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        const pid_t pid = service_pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(gone_within(pid, 2s));
    }
}

// A service that never finishes its readiness line is given 20 s: the wait itself is proven with a
// short one in tests/unit/local_backend_test.cpp, so start-up's failure there costs no 20 s here.

TEST_F(LocalPlay, RunsTheServiceAndStopsItAtTheEnd) {
    // The record comes without a newline and counts once the service closes its output. Its
    // address is a recording server, so the stop request can be seen; the script itself takes no
    // stop and is killed.
    testing::FakeAccountService backend;
    const std::string url = backend.base_url();
    const auto game = service(
        "printf '{\"registration_token\":\"reg\",\"shutdown_token\":\"stop-7f3a\",\"url\":\"" +
        url + "///\"}'; exec >&-; exec sleep 60");
    RunningLauncher launcher({"--game", game.string()}, R"({"backend":"","manifest":""})",
                             {{"XDG_STATE_HOME", state_home.string()}});
    ASSERT_TRUE(launcher.started());
    const pid_t pid = service_pid();

    const auto status = nlohmann::json::parse(
        body_of(post_action(launcher.port(), launcher.host(), launcher.token(), "/status")));
    EXPECT_EQ(status.value("mode", ""), "Local play");
    EXPECT_EQ(status.value("backend", ""), url);

    const std::string args = read_text(args_file);
    const std::string db = (state_home / "quarrydon" / "hangar.sqlite3").string();
    const std::string head =
        "--backend-service\nserve\n--local\n--embedded-server\n--port\n0\n--db\n" + db +
        "\n--server-binary\n" + game.string() + "\n--game-port\n";
    ASSERT_TRUE(args.starts_with(head)) << args;
    const std::string rest = args.substr(head.size());
    const int game_port = std::stoi(rest.substr(0, rest.find('\n')));
    EXPECT_EQ(game_port, 20000 + launcher.pid() % 30000);
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), launcher.folder().string() + "\n");
    EXPECT_TRUE(fs::is_directory(state_home / "quarrydon"));

    post_action(launcher.port(), launcher.host(), launcher.token(), "/close");
    const auto closed = std::chrono::steady_clock::now();
    const auto exit = launcher.wait_for_exit(15s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(took, 4s);  // 200 polls of 25 ms
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(process_alive(pid));

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/local/shutdown");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer stop-7f3a");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{}");
}

// A service may hand its output on to a process of its own that outlives it, so its output does
// not end with it. The launcher ends as soon as the service itself has, whether start-up gave up
// on it or the run closed.
TEST_F(LocalPlay, OutputThatOutlivesTheServiceDoesNotHoldUpTheEnd) {
    // It keeps the service's output, not the error output the launcher passed on to it.
    const std::string holder =
        "sleep 120 2>/dev/null & echo $! > '" + holder_file.string() + "'\n";
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    {
        SCOPED_TRACE("start-up gives up");
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_failing(service(holder + "echo 'listening'\nexec sleep 60"));
        EXPECT_EQ(run.err, "Quarrydon launcher: Local backend did not become ready.\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_TRUE(gone_within(service_pid(), 2s));
    }
    const auto end_holder = [&] {
        const std::string pid = read_text(holder_file);
        ASSERT_FALSE(pid.empty()) << "the service's output was never handed on";
        ::kill(std::stoi(pid), SIGKILL);
        fs::remove(holder_file);
    };
    end_holder();
    {
        SCOPED_TRACE("the run closes");
        fs::remove(pid_file);
        const auto game = service(holder + "echo '{\"shutdown_token\":\"s\",\"url\":\"" + url +
                                  "\"}'\nexit 0");
        RunningLauncher launcher({"--game", game.string()}, R"({"backend":"","manifest":""})",
                                 {{"XDG_STATE_HOME", state_home.string()}});
        ASSERT_TRUE(launcher.started());
        ASSERT_FALSE(read_text(holder_file).empty()) << "the service's output was never handed on";
        post_action(launcher.port(), launcher.host(), launcher.token(), "/close");
        const auto exit = launcher.wait_for_exit(30s);
        ASSERT_TRUE(exit.has_value()) << "still running while the service's output lives on";
        EXPECT_EQ(exit->code, 0);
    }
}

TEST_F(LocalPlay, KilledLauncherTakesTheServiceWithIt) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    const auto game =
        service("echo '{\"shutdown_token\":\"s\",\"url\":\"" + url + "\"}'; exec sleep 60");
    RunningLauncher launcher({"--game", game.string()}, R"({"backend":"","manifest":""})",
                             {{"XDG_STATE_HOME", state_home.string()}});
    ASSERT_TRUE(launcher.started());
    const pid_t pid = service_pid();
    ASSERT_TRUE(process_alive(pid));
    launcher.kill();
    EXPECT_TRUE(gone_within(pid, 1s));
}

}  // namespace
}  // namespace quarrydon
