// Local play: the game executable started in its service mode as the launcher's own account
// service, the thread that reads what it prints, and its stop at the end of the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {

struct LauncherState;

// The thread that reads the service's standard output: it hands on the first line, then reads and
// drops the rest so the service never blocks on a full pipe. It ends at the end of that output, or
// at once when stopped; stop (and the destructor) wait for it to end. The service may have passed
// its output on to a process of its own that outlives it, so the end of the output alone could
// come too late for the launcher's exit.
class ServiceOutputReader {
public:
    // Receives the first line, or why there is none; called once, on the reader's thread.
    using FirstLine = std::function<void(Result<std::string>)>;

    ServiceOutputReader() = default;
    // Starts the thread; fails when no thread or descriptor can be had.
    static Result<ServiceOutputReader> start(UniqueFd pipe, FirstLine first_line);

    ServiceOutputReader(ServiceOutputReader&&) noexcept = default;
    ServiceOutputReader& operator=(ServiceOutputReader&& other) noexcept;
    ~ServiceOutputReader() { stop(); }

    // Wakes the thread if it still reads, waits for it to end, and closes the pipe. Never from
    // the reader's own thread.
    void stop();

private:
    UniqueFd wake_;  // an eventfd: readable means "stop reading"
    std::thread thread_;
};

// How long the launcher waits for the local service: for its readiness line once started, and
// for its end once asked to stop, before it is killed. Tests pass short ones.
struct LocalBackendWaits {
    std::chrono::milliseconds ready{20'000};
    std::chrono::milliseconds stop{5'000};
};

// The local account service of local play, held by the state while it runs.
struct LocalBackend {
    ChildProcess child;
    ServiceOutputReader reader;  // owns the child's standard output
    std::chrono::milliseconds stop_wait = LocalBackendWaits{}.stop;
};

// Starts the service (the game executable in its service mode, working in install_root) and
// fills the state's local-play fields from the first line it prints. Call it from the main
// thread: the kernel's parent-death signal is tied to the thread that started the child.
Result<void> start_local_backend(LauncherState& state, const std::filesystem::path& user_data_dir,
                                 const std::filesystem::path& install_root,
                                 const LocalBackendWaits& waits = {});

// Asks the service to stop with the shutdown token (unless it has ended), gives it its stop wait
// (about 5 s), then kills and reaps it and ends the thread that read its output. Never fails; does
// nothing outside local play.
void stop_local_backend(LauncherState& state);

}  // namespace quarrydon
