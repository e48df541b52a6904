/*
 * Sets up a signed release and a service that offers it, each step feeding the next. The port is
 * chosen first because the release's download URL, written while publishing, has to name it; the
 * key made by the publisher signs that release, and the game binary then serves the folder on the
 * same port. A failed program run returns from the constructor early, so ready_ stays false, and
 * the destructor has a process to stop only if the spawn succeeded.
 */
#include "support/online_round.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/free_port.hpp"
#include "support/program_run.hpp"

namespace quarrydon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OnlineRoundService::OnlineRoundService(const fs::path& dir) {
    const int port = unused_loopback_port();
    if (port == 0) return;
    base_url_ = "http://127.0.0.1:" + std::to_string(port);

    fs::create_directories(dir / "game/bin");
    fs::copy_file(built_standin(), dir / "game/bin/tarnovexilium");
    const auto keygen = run_program(built_publisher(), {"--keygen", (dir / "release.pem").string()},
                                    {"PATH=/usr/bin:/bin"}, dir, 60s);
    if (keygen.exit_code != 0 || !keygen.out.ends_with('\n')) {
        ADD_FAILURE() << "quarrydon-publish --keygen failed: " << keygen.err;
        return;
    }
    // The key is printed as one line; the check above saw its newline, so size() - 1 cannot wrap.
    release_key_ = keygen.out.substr(0, keygen.out.size() - 1);
    const auto published = run_program(
        built_publisher(),
        {(dir / "game").string(), "--executable", "bin/tarnovexilium", "--url",
         base_url_ + "/releases/tarnovexilium.zip", "--out", (dir / "releases").string(),
         "--sign", (dir / "release.pem").string()},
        {"PATH=/usr/bin:/bin"}, dir, 60s);
    if (published.exit_code != 0) {
        ADD_FAILURE() << "quarrydon-publish failed: " << published.err;
        return;
    }

    SpawnOptions options;
    options.program = built_standin();
    options.args = {"--backend-service", "serve", "--local", "--embedded-server", "--port",
                    std::to_string(port), "--db", (dir / "hangar.sqlite3").string(),
                    "--server-binary", "/bin/true", "--game-port", "1",
                    "--releases", (dir / "releases").string()};
    options.stdin_mode = ChildStream::null;
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::inherit;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        ADD_FAILURE() << "cannot start the stand-in's service: " << spawned.error().message;
        return;
    }
    service_.emplace(std::move(*spawned));
    // Its readiness line names the address once it listens.
    std::string line;
    // Read one byte at a time to stop right at the newline; a service that ends first closes the
    // pipe, read returns 0 and the loop stops with a partial line.
    char c = 0;
    while (::read(service_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    // Must be the address chosen above, which the published release already names.
    ready_ = line.find("\"url\":\"" + base_url_ + "\"") != std::string::npos;
    if (!ready_) ADD_FAILURE() << "the stand-in's service did not start: " << line;
}

OnlineRoundService::~OnlineRoundService() {
    if (!service_) return;
    ::kill(service_->pid(), SIGTERM);
    (void)service_->wait();
}

}  // namespace quarrydon::testing
