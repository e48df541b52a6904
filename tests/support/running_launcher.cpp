/*
 * Starts a launcher, learns its port and token from the first line it prints, and talks to it over
 * plain sockets. Both constructors end in start, which reads standard output up to that line and
 * keeps any bytes after it in pending_ for rest_of_output. The free functions build on each other:
 * act posts through post_action and raw_exchange and parses the body, and status_after_exit
 * repeats act. kill reaps the child and empties child_, after which wait_for_exit gives nullopt
 * and rest_of_output only the pending bytes.
 */
#include "support/running_launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "support/program_run.hpp"

namespace quarrydon::testing {
namespace {

// quiet means nothing came in time, or poll failed, and start tries again until its deadline;
// ended means the stream closed or the read failed, and no retry follows.
enum class ReadOutcome { data, quiet, ended };

// Reads what arrives within limit.
ReadOutcome read_some(int fd, std::string& into, std::chrono::milliseconds limit) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return ReadOutcome::quiet;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return ReadOutcome::ended;
    into.append(buffer, static_cast<std::size_t>(got));
    return ReadOutcome::data;
}

// Everything until the end of the stream, or until it stays quiet for limit.
void drain(int fd, std::string& into, std::chrono::milliseconds limit) {
    while (read_some(fd, into, limit) == ReadOutcome::data) {}
}

// "Quarrydon launcher: http://127.0.0.1:<port>/<64 lower-case hex digits>/\n"
bool parse_page_line(const std::string& line, int& port, std::string& token) {
    constexpr std::string_view prefix = "Quarrydon launcher: http://127.0.0.1:";
    if (!line.starts_with(prefix) || !line.ends_with("/\n")) return false;
    // The 2 is the closing "/\n". It cannot overlap the prefix, which ends in ':', so the length
    // cannot wrap; rest is then like "8080/<hex>".
    const std::string rest = line.substr(prefix.size(), line.size() - prefix.size() - 2);
    const std::size_t slash = rest.find('/');
    // At most five digits keep std::stoi in range: 99999 still converts, and the last test refuses
    // it.
    if (slash == std::string::npos || slash == 0 || slash > 5) return false;
    const std::string digits = rest.substr(0, slash);
    const std::string hex = rest.substr(slash + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    port = std::stoi(digits);
    token = hex;
    return port > 0 && port < 65536;
}

}  // namespace

RunningLauncher::RunningLauncher(std::vector<std::string> args, std::optional<std::string> settings,
                                 std::vector<std::pair<std::string, std::string>> env,
                                 std::vector<std::filesystem::path> companions) {
    const auto launcher = dir_.path() / "quarrydon-launcher";
    std::filesystem::copy_file(built_launcher(), launcher);
    for (const auto& file : companions)
        std::filesystem::copy_file(file, dir_.path() / file.filename());
    // No settings means no launcher.json is written at all, while an empty string creates an empty
    // file.
    if (settings) {
        FILE* file = std::fopen((dir_.path() / "launcher.json").c_str(), "w");
        std::fwrite(settings->data(), 1, settings->size(), file);
        std::fclose(file);
    }
    start(launcher, args, std::move(env));
}

RunningLauncher::RunningLauncher(InPlace, const std::filesystem::path& launcher,
                                 std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env) {
    start(launcher, args, std::move(env));
}

void RunningLauncher::start(const std::filesystem::path& launcher,
                            const std::vector<std::string>& args,
                            std::vector<std::pair<std::string, std::string>> env) {
    SpawnOptions options;
    options.program = launcher;
    options.args = {"--no-open"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_dir = dir_.path();
    // No display, unless a test gives one: the stand-in game it starts would open its window.
    options.env_overrides = {{"DISPLAY", ""}};
    options.env_overrides.insert(options.env_overrides.end(), env.begin(), env.end());
    options.stdin_mode = ChildStream::null;
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) {
        ADD_FAILURE() << "cannot start the launcher: " << child.error().message;
        return;
    }
    child_.emplace(std::move(*child));

    // Reads in slices of 100 ms, so a silent launcher still meets the 20-second deadline, and one
    // that exits early ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string out;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (read_some(child_->stdout_pipe().get(), out, std::chrono::milliseconds(100)) ==
            ReadOutcome::ended)
            break;
    }
    const std::size_t newline = out.find('\n');
    if (newline == std::string::npos) {
        std::string err;
        drain(child_->stderr_pipe().get(), err, std::chrono::milliseconds(200));
        ADD_FAILURE() << "no page line; stdout: " << out << " stderr: " << err;
        return;
    }
    line_ = out.substr(0, newline + 1);
    // One read may bring more than the line; the rest is kept, since the pipe will not give it
    // again.
    pending_ = out.substr(newline + 1);
    if (!parse_page_line(line_, port_, token_)) ADD_FAILURE() << "unexpected page line: " << line_;
}

RunningLauncher::~RunningLauncher() { kill(); }

void RunningLauncher::kill() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    // With child_ empty, a second call or the destructor does nothing, so a reaped pid, which the
    // system may reuse, is not signalled.
    child_.reset();
}

std::optional<ExitStatus> RunningLauncher::wait_for_exit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Two layers: the outer says whether the query worked, the inner whether the launcher has
        // ended. A failed query counts as still running. The deadline is tested afterwards, so a
        // limit of zero still asks once.
        auto status = child_->try_wait();
        if (status && status->has_value()) return **status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string RunningLauncher::rest_of_output() {
    // A copy: pending_ stays, so a second call repeats those bytes but not what the first drained
    // from the pipes.
    std::string all = pending_;
    if (!child_) return all;
    drain(child_->stdout_pipe().get(), all, std::chrono::milliseconds(200));
    drain(child_->stderr_pipe().get(), all, std::chrono::milliseconds(200));
    return all;
}

UniqueFd connect_loopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

std::string raw_exchange(int port, const std::string& bytes, bool half_close,
                         std::chrono::milliseconds limit) {
    UniqueFd fd = connect_loopback(port);
    if (!fd) return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // test. A send cut short still goes on to read, as the server may have answered before
        // taking the whole request.
        const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd.get(), POLLIN, 0};
        // When the deadline passes, what has arrived so far is returned, in the same way as a
        // finished answer.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[8192];
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

std::string post_action(int port, const std::string& host, const std::string& token,
                        const std::string& path, const std::string& body) {
    return raw_exchange(
        port, "POST " + path + " HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Type: application/json\r\nX-Launcher-Token: " + token +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

nlohmann::json act(RunningLauncher& launcher, const std::string& path, const std::string& body) {
    // An empty or non-JSON body makes parse throw, so a failed exchange does not pass for a reply.
    return nlohmann::json::parse(
        body_of(post_action(launcher.port(), launcher.host(), launcher.token(), path, body)));
}

nlohmann::json status_after_exit(RunningLauncher& launcher) {
    nlohmann::json status;
    for (int i = 0; i < 1000; ++i) {
        status = act(launcher, "/status");
        // A reply without "running" counts as still running; if the rounds run out, the last
        // status is returned as it is, so the caller has to look at it.
        if (status.value("running", true) == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// Without a line end find gives npos, and substr returns the whole answer.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace quarrydon::testing
