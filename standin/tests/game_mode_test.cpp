// The built program in game mode, started the way the launcher starts it for "/play", against an
// account service in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "service_fixture.hpp"
#include "shapes.hpp"
#include "support/client_hello_probe.hpp"

namespace tarnovexilium::testing {
namespace {

class GameMode : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        std::filesystem::create_directories(release());
        session = session_of(register_account("Ridgeback", "long enough pass"));
    }

    std::filesystem::path release() const { return home.path() / "versions" / "1.4.0"; }
    std::filesystem::path log_path() const {
        return home.path() / "state" / "quarrydon" / "game.log";
    }
    std::vector<std::string> launcher_env() const {
        return {"HOME=" + home.path().string(),
                "XDG_STATE_HOME=" + (home.path() / "state").string(),
                "BEVY_ASSET_ROOT=" + release().string(), "TARNOVEXILIUM_DEMO_SECONDS=0"};
    }
    std::unique_ptr<Program> play(std::vector<std::string> env, const std::string& input,
                                  const std::string& backend = "") {
        return std::make_unique<Program>(
            std::vector<std::string>{"--backend", backend.empty() ? url() : backend,
                                     "--launcher-session"},
            env, release(), input);
    }
    std::vector<std::string> log_lines(const std::filesystem::path& path) const {
        std::ifstream file(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    TempDir home;
    std::string session;
};

// A loopback port that this test holds without listening, so connections to it are refused.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        EXPECT_NE(port_, 0);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(GameMode, ConfirmedSessionPlaysAndLogsTheRunWithoutTheToken) {
    auto env = launcher_env();
    env.push_back("TARNOVEXILIUM_EXIT_STATUS=7");
    const ProgramRun first = play(env, session + "\n")->finish();
    EXPECT_EQ(first.exit_code, 7) << first.err;
    // Without a newline the line ends at the end of input.
    const ProgramRun second = play(launcher_env(), session)->finish();
    EXPECT_EQ(second.exit_code, 0) << second.err;

    // Credentials in the backend address stay out of the log.
    const std::string with_credentials =
        "http://pilot:hunter22@127.0.0.1:" + url().substr(url().rfind(':') + 1);
    const ProgramRun third = play(launcher_env(), session + "\n", with_credentials)->finish();
    EXPECT_EQ(third.exit_code, 0) << third.err;

    const auto lines = log_lines(log_path());
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(has_shape(line.substr(0, 21), "####-##-##T##:##:##Z "));
        EXPECT_TRUE(holds(line, "backend " + url()));
        EXPECT_TRUE(holds(line, "asset root " + release().string()));
        EXPECT_FALSE(holds(line, "not the working folder"));
        EXPECT_TRUE(holds(line, "pilot Ridgeback"));
        EXPECT_FALSE(holds(line, session));
        EXPECT_FALSE(holds(line, session.substr(0, 16)));
        EXPECT_FALSE(holds(line, "hunter22"));
    }
    EXPECT_TRUE(holds(lines[0], "exit status 7"));
    EXPECT_TRUE(holds(lines[1], "exit status 0"));
}

TEST_F(GameMode, SessionThatCannotBeConfirmedEndsWithStatus3) {
    const ClosedPort closed;
    const std::string stale = session_of(login("Ridgeback", "long enough pass"));
    ASSERT_EQ(post("/v1/auth/logout", nlohmann::json::object(), bearer(stale)).status, 200);
    struct Case {
        const char* what;
        std::string input;
        std::string backend;
        std::string logged;
    };
    const Case cases[] = {
        {.what = "ended session",
         .input = stale + "\n",
         .backend = "",
         .logged = "session refused: HTTP 401 (Session expired.)"},
        {.what = "nothing on standard input",
         .input = "",
         .backend = "",
         .logged = "no session token on standard input"},
        {.what = "header injection",
         .input = "abc\rX-Other: 1\n",
         .backend = "",
         .logged = "session token on standard input is unusable"},
        {.what = "nobody listening",
         .input = session + "\n",
         .backend = "http://127.0.0.1:" + std::to_string(closed.port()),
         .logged = "account service unreachable"},
        {.what = "not the account service",
         .input = session + "\n",
         .backend = url() + "/elsewhere",
         .logged = "session refused: HTTP 404 (Not found)"},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun finished = play(launcher_env(), c.input, c.backend)->finish();
        EXPECT_EQ(finished.exit_code, 3) << finished.err;
        const auto lines = log_lines(log_path());
        ASSERT_EQ(lines.size(), ++runs);
        EXPECT_TRUE(holds(lines.back(), c.logged)) << lines.back();
        EXPECT_TRUE(holds(lines.back(), "exit status 3")) << lines.back();
        EXPECT_FALSE(holds(lines.back(), stale.substr(0, 16)));
        EXPECT_FALSE(holds(lines.back(), session.substr(0, 16)));
    }
}

TEST_F(GameMode, SignalsCloseTheGameWithStatus0) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        auto env = launcher_env();
        env.back() = "TARNOVEXILIUM_DEMO_SECONDS=120";
        env.push_back("TARNOVEXILIUM_EXIT_STATUS=9");
        auto game = play(env, session + "\n");
        // From then on a signal is taken by the demo wait, whenever it comes.
        for (int i = 0; i < 500 && !game->holds_sigterm(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(game->holds_sigterm());
        ::kill(game->pid(), signal);
        const ProgramRun finished = game->finish(std::chrono::seconds(20));
        EXPECT_FALSE(finished.timed_out);
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_TRUE(holds(log_lines(log_path()).back(),
                          signal == SIGTERM ? "closed by SIGTERM" : "closed by SIGINT"));
    }
}

TEST_F(GameMode, FindsItsUserDataFolderAndChecksItsSettings) {
    const std::string xdg = "XDG_STATE_HOME=" + (home.path() / "state").string();
    const std::string home_only = "HOME=" + home.path().string();
    const auto fallback_log = home.path() / ".local" / "state" / "quarrydon" / "game.log";
    const std::string asset_root = "BEVY_ASSET_ROOT=" + release().string();
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::filesystem::path log;
        int status;
        std::string logged;
    };
    const Case cases[] = {
        {.what = "HOME only",
         .env = {home_only, asset_root, "TARNOVEXILIUM_DEMO_SECONDS=0"},
         .log = fallback_log,
         .status = 0,
         .logged = "demo over after 0 s"},
        {.what = "empty XDG_STATE_HOME: the working folder",
         .env = {home_only, "XDG_STATE_HOME=", asset_root, "TARNOVEXILIUM_DEMO_SECONDS=0"},
         .log = release() / "quarrydon" / "game.log",
         .status = 0,
         .logged = "demo over"},
        {.what = "no asset root",
         .env = {home_only, xdg, "TARNOVEXILIUM_DEMO_SECONDS=0"},
         .log = log_path(),
         .status = 4,
         .logged = "BEVY_ASSET_ROOT is not set"},
        {.what = "asset root missing",
         .env = {home_only, xdg, asset_root + "/gone", "TARNOVEXILIUM_DEMO_SECONDS=0"},
         .log = log_path(),
         .status = 4,
         .logged = "BEVY_ASSET_ROOT is not a folder"},
        {.what = "asset root elsewhere",
         .env = {home_only, xdg, "BEVY_ASSET_ROOT=" + home.path().string(),
                 "TARNOVEXILIUM_DEMO_SECONDS=0"},
         .log = log_path(),
         .status = 0,
         .logged = "(not the working folder " + release().string() + ")"},
        {.what = "demo length not a number",
         .env = {home_only, xdg, asset_root, "TARNOVEXILIUM_DEMO_SECONDS=1.5"},
         .log = log_path(),
         .status = 2,
         .logged = "TARNOVEXILIUM_DEMO_SECONDS"},
        {.what = "exit status out of range",
         .env = {home_only, xdg, asset_root, "TARNOVEXILIUM_DEMO_SECONDS=0",
                 "TARNOVEXILIUM_EXIT_STATUS=256"},
         .log = log_path(),
         .status = 2,
         .logged = "TARNOVEXILIUM_EXIT_STATUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun finished = play(c.env, session + "\n")->finish();
        EXPECT_EQ(finished.exit_code, c.status) << finished.err;
        const auto lines = log_lines(c.log);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(holds(lines.back(), c.logged)) << lines.back();
        // A refusal is said on the error output as well; a run that played says nothing there.
        EXPECT_EQ(holds(finished.err, c.logged), c.status != 0) << finished.err;
    }
}

TEST_F(GameMode, OffersNothingOlderThanTls12) {
    // OpenSSL's settings for the game allow every version, as a system's own settings may (Debian's
    // ask for TLS 1.2 already): only the game's own minimum is left.
    const auto settings = home.path() / "openssl.cnf";
    std::ofstream(settings) << quarrydon::testing::k_openssl_allowing_every_version;
    quarrydon::testing::ClientHelloProbe probe;
    auto env = launcher_env();
    env.push_back("OPENSSL_CONF=" + settings.string());
    const ProgramRun finished =
        play(env, session + "\n", "https://127.0.0.1:" + std::to_string(probe.port()))->finish();
    EXPECT_EQ(finished.exit_code, 3) << finished.err;
    const auto offered = probe.offered();
    ASSERT_FALSE(offered.empty()) << "no ClientHello came";
    EXPECT_NE(std::find(offered.begin(), offered.end(), 0x0303), offered.end()) << "no TLS 1.2";
    for (const int version : offered) EXPECT_GE(version, 0x0303) << std::hex << version;
}

// The launcher sends the game's output nowhere: a command line the game cannot run is in
// game.log too.
TEST_F(GameMode, ARefusedCommandLineIsLogged) {
    const ProgramRun finished = play(launcher_env(), session + "\n", "ftp://127.0.0.1:1")->finish();
    EXPECT_EQ(finished.exit_code, 2);
    const auto lines = log_lines(log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(holds(lines.back(), "game not started: --backend must be an http or https URL"))
        << lines.back();
}

}  // namespace
}  // namespace tarnovexilium::testing
