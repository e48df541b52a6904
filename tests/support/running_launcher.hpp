// The built launcher started with "--no-open" in a folder of its own, with its page address read
// from the line it prints. Killed and reaped when the owner goes away, if still running.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon::testing {

// Selects the constructor that starts an installed launcher where it is.
struct InPlace {
    explicit InPlace() = default;
};
inline constexpr InPlace in_place{};

class RunningLauncher {
public:
    // args are added after "--no-open"; companions are files copied beside the launcher (the
    // stand-in game, say). Fails the current test when no page line appears.
    explicit RunningLauncher(std::vector<std::string> args,
                             std::optional<std::string> settings = std::nullopt,
                             std::vector<std::pair<std::string, std::string>> env = {},
                             std::vector<std::filesystem::path> companions = {});
    // Starts the launcher at that path, not a copy (its folder decides which launcher.json it
    // reads and where its game is); it runs in a fresh working folder.
    RunningLauncher(InPlace, const std::filesystem::path& launcher, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {});
    ~RunningLauncher();
    RunningLauncher(const RunningLauncher&) = delete;
    RunningLauncher& operator=(const RunningLauncher&) = delete;

    bool started() const { return port_ != 0; }
    const std::string& line() const { return line_; }  // the page line, newline included
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string page_path() const { return "/" + token_ + "/"; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // The folder the launcher copy runs from (its install root); the working folder of one
    // started in place.
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Waits for the launcher to end; nullopt when it is still running after limit.
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds limit);
    // Everything it wrote on standard output after the page line, and on standard error.
    std::string rest_of_output();
    void kill();

private:
    void start(const std::filesystem::path& launcher, const std::vector<std::string>& args,
               std::vector<std::pair<std::string, std::string>> env);

    TempDir dir_;
    std::optional<ChildProcess> child_;
    std::string line_;
    std::string pending_;  // bytes read after the page line
    std::string token_;
    int port_ = 0;
};

// A connected socket to 127.0.0.1:port, or an empty one when the connection failed.
UniqueFd connect_loopback(int port);

// One raw exchange on a fresh connection: send bytes (then half-close when asked), read the
// answer until the server closes. Empty when no connection could be made.
std::string raw_exchange(int port, const std::string& bytes, bool half_close = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// A POST with the usual page headers and a JSON body.
std::string post_action(int port, const std::string& host, const std::string& token,
                        const std::string& path, const std::string& body = "{}");

// Posts an action to the launcher's page server and returns its JSON reply.
nlohmann::json act(RunningLauncher& launcher, const std::string& path,
                   const std::string& body = "{}");

// Polls "/status" (for up to about 10 s) until the game is no longer reported as running.
nlohmann::json status_after_exit(RunningLauncher& launcher);

// The status line ("HTTP/1.1 200 OK") and the body of a raw answer.
std::string status_line(const std::string& answer);
std::string body_of(const std::string& answer);

}  // namespace quarrydon::testing
