#include "core/local_backend.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/local_service_ready.hpp"
#include "config/backend_url.hpp"
#include "core/launcher_state.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace quarrydon {
namespace {

// A readiness record is a short JSON object; a first line longer than this is not one, and
// reading on would only grow memory for as long as the service kept writing.
constexpr std::size_t k_max_ready_line = std::size_t{64} << 10;

// Holds at most one message: the service's first line, or why there is none.
class ReadyChannel {
public:
    void send(Result<std::string> message) {
        std::lock_guard lock(mutex_);
        if (message_) return;
        message_.emplace(std::move(message));
        ready_.notify_one();
    }
    std::optional<Result<std::string>> receive(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return message_.has_value(); }))
            return std::nullopt;
        return std::move(message_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result<std::string>> message_;
};

// Reads the service's first line and hands it on, then drains everything after it so the service
// never blocks on a full pipe; ends at the end of the output, on a read error, or when woken.
void read_service_output(const UniqueFd& pipe, int wake,
                         const ServiceOutputReader::FirstLine& first_line) {
    std::string line;
    bool sent = false;
    char buffer[8192];
    for (;;) {
        pollfd waits[2] = {{pipe.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Woken: the service has been reaped, or start-up gave up on it; nobody waits for a line.
        if (ready > 0 && waits[1].revents != 0) return;
        const ssize_t got = ready < 0 ? -1 : ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!sent) {
                if (got < 0)
                    first_line(fail("Cannot read from the local backend"));
                else if (!is_valid_utf8(line))
                    first_line(fail("The local backend wrote text that is not UTF-8"));
                else
                    first_line(std::move(line));
            }
            return;
        }
        if (sent) continue;
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        const std::size_t newline = piece.find('\n');
        line.append(piece.substr(0, newline));
        if (newline != std::string_view::npos) {
            if (is_valid_utf8(line))
                first_line(std::move(line));
            else
                first_line(fail("The local backend wrote text that is not UTF-8"));
            sent = true;
        } else if (line.size() > k_max_ready_line) {
            first_line(fail("The local backend's first line is too long"));
            sent = true;
        }
    }
}

void kill_and_reap(ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace

Result<ServiceOutputReader> ServiceOutputReader::start(UniqueFd pipe, FirstLine first_line) {
    ServiceOutputReader reader;
    reader.wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!reader.wake_) return fail(system_error_text(errno));
    try {
        reader.thread_ = std::thread(
            [wake = reader.wake_.get(), pipe = std::move(pipe), first_line = std::move(first_line)] {
                read_service_output(pipe, wake, first_line);
            });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return reader;
}

ServiceOutputReader& ServiceOutputReader::operator=(ServiceOutputReader&& other) noexcept {
    if (this != &other) {
        stop();
        wake_ = std::move(other.wake_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void ServiceOutputReader::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();  // the pipe closes as the thread's function lets go of it
    wake_.reset();
}

Result<void> start_local_backend(LauncherState& state, const std::filesystem::path& user_data_dir,
                                 const std::filesystem::path& install_root,
                                 const LocalBackendWaits& waits) {
    SpawnOptions options;
    options.program = state.game_path;
    options.args = {"--backend-service",
                    "serve",
                    "--local",
                    "--embedded-server",
                    "--port",
                    "0",
                    "--db",
                    (user_data_dir / "hangar.sqlite3").string(),
                    "--server-binary",
                    state.game_path.string(),
                    "--game-port",
                    std::to_string(20000 + ::getpid() % 30000)};
    options.working_dir = install_root;
    options.stdin_mode = ChildStream::null;
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::inherit;
    // Should the launcher itself be killed, the kernel ends the service too, so it never holds
    // its port and database with nobody left to stop it.
    options.kill_with_parent = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return fail("Start local backend: " + child.error().message);

    auto channel = std::make_shared<ReadyChannel>();
    auto reader =
        ServiceOutputReader::start(std::move(child->stdout_pipe()),
                                   [channel](Result<std::string> line) {
                                       channel->send(std::move(line));
                                   });
    if (!reader) {
        kill_and_reap(*child);
        return fail("Start local backend: " + reader.error().message);
    }

    auto message = channel->receive(waits.ready);
    // No line in time, or no line that could be read, is as good as a line that says nothing.
    auto ready = message && *message ? read_local_service_ready(**message)
                                     : fail("Local backend did not become ready.");
    if (!ready) {
        kill_and_reap(*child);
        return std::unexpected(ready.error());
    }
    auto accepted = validate_backend_url(ready->url);
    if (!accepted) {
        kill_and_reap(*child);
        return std::unexpected(accepted.error());
    }

    AccountSession& session = state.account->session;
    session.backend_url = std::move(*accepted);
    session.registration_token = std::move(ready->registration_token);
    // Looked at without reaping, so the number stays the service's until stop_local_backend
    // reaps it; a number that is no child of ours any more counts as ended.
    session.service_alive = [pid = child->pid()] { return !child_has_ended(pid); };
    state.shutdown_token = std::move(ready->shutdown_token);
    state.local_backend = LocalBackend{std::move(*child), std::move(*reader), waits.stop};
    return {};
}

void stop_local_backend(LauncherState& state) {
    if (!state.local_backend) return;
    LocalBackend& backend = *state.local_backend;
    // Sent only while the service still runs; the kill below is the backstop.
    state.account->stop_local_service(state.shutdown_token);

    // Polled every 25 ms: 200 polls for the usual 5 s.
    const auto polls = std::max<std::chrono::milliseconds::rep>(1, backend.stop_wait.count() / 25);
    for (std::chrono::milliseconds::rep poll = 0; poll < polls; ++poll) {
        auto status = backend.child.try_wait();
        if (status && status->has_value()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill_and_reap(backend.child);
    backend.reader.stop();
    state.local_backend.reset();
}

}  // namespace quarrydon
