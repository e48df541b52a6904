// The local service's two waits, with small shell scripts as the service and short limits: how
// long start-up waits for the readiness line, and how long the stop waits for the service to end
// before it is killed. The built launcher's own run through both is in tests/e2e/local_play_test.
#include "core/local_backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/launcher_state.hpp"
#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/state_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LocalBackendWait : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path pid_file = dir.path() / "service.pid";
    testing::FakeAccountService backend;  // takes the stop request
    std::unique_ptr<LauncherState> state = testing::make_test_state(backend.base_url());

    // The service: writes down its pid, then runs body.
    void use_service(const std::string& body) {
        const fs::path path = dir.path() / "tarnovexilium";
        std::ofstream(path) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        state->game_path = path;
    }

    Result<void> start(const LocalBackendWaits& waits) {
        return start_local_backend(*state, dir.path(), dir.path(), waits);
    }

    // Ended and reaped: no process of that pid is left, not even a zombie.
    bool service_gone() {
        const std::string pid = testing::read_text(pid_file);
        return !pid.empty() && ::kill(std::stoi(pid), 0) != 0;
    }

    void TearDown() override {
        stop_local_backend(*state);
        const std::string pid = testing::read_text(pid_file);
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
};

TEST_F(LocalBackendWait, TheWaitsAreTwentyAndFiveSeconds) {
    EXPECT_EQ(LocalBackendWaits{}.ready, 20s);
    EXPECT_EQ(LocalBackendWaits{}.stop, 5s);
}

// A service that never finishes its line is given the whole wait, then killed and reaped.
TEST_F(LocalBackendWait, ASilentServiceIsGivenTheReadyWait) {
    use_service("printf '{\"url\"'; exec sleep 60");
    const auto begun = std::chrono::steady_clock::now();
    const auto started = start({.ready = 600ms});
    const auto waited = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Local backend did not become ready.");
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(service_gone());
    EXPECT_FALSE(state->local_backend);
}

// A service that takes no stop request is given the stop wait after it, then killed and reaped.
TEST_F(LocalBackendWait, AServiceThatIgnoresTheStopIsGivenTheStopWait) {
    use_service("echo '{\"shutdown_token\":\"s\",\"url\":\"" + backend.base_url() +
                "\"}'; exec sleep 60");
    ASSERT_TRUE(start({.ready = 20s, .stop = 600ms}));
    ASSERT_TRUE(state->local_backend);
    EXPECT_EQ(state->local_backend->stop_wait, 600ms);
    const auto begun = std::chrono::steady_clock::now();
    stop_local_backend(*state);
    const auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(waited, 550ms);  // polls of 25 ms, the first right after the request
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(service_gone());
    EXPECT_FALSE(state->local_backend);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].path, "/v1/local/shutdown");
}

}  // namespace
}  // namespace quarrydon
