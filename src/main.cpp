// quarrydon-launcher: start up, run one front end until it ends, and turn the outcome into the exit
// status: 0, or 1 with one "Quarrydon launcher: " line on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "core/local_backend.hpp"
#include "core/startup.hpp"
#include "platform/process.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/text.hpp"
#include "ui/run_window.hpp"
#include "ui/show_failure_window.hpp"
#include "web/loopback_server.hpp"

namespace {

using namespace quarrydon;

Result<void> run_front_end(const StartedLauncher& started) {
    if (!started.open_window) return LoopbackServer::serve(started.state, print_page_url);
    return run_window(started.state);
}

// started_up: set once start-up has succeeded; a failure after that is the front end's own.
Result<void> run(const std::vector<std::string>& args, bool& started_up) {
    auto started = start_launcher(args);
    if (!started) return std::unexpected(started.error());
    started_up = true;
    if (started->show_help) {
        std::fwrite(k_usage_line.data(), 1, k_usage_line.size(), stdout);
        if (std::fflush(stdout) != 0) return fail("Cannot write to standard output");
        return {};
    }
    auto served = run_front_end(*started);
    // Connection threads or a window's action worker may still hold the state; stop the local
    // service here, so the stop is done before the process ends whoever lets go of the state last.
    // After a shutdown signal an update holding it gives up within a second; an account request
    // ends within its own 10 s.
    stop_local_backend(*started->state->lock());
    return served;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread gets the emptied mask. A SIGTERM, SIGHUP or
    // SIGINT from here on closes the run as "/close" does: the front end ends, the update under
    // way is abandoned, the local service gets its stop request, and the status is 0.
    reset_inherited_signal_state();
    install_shutdown_handlers();
    // A game that has closed its input, or a page that went away, must come back as a write error.
    ignore_broken_pipe_signal();
    disable_core_dumps();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    bool started_up = false;
    auto result = run(args, started_up);
    if (!result) {
        const std::string line =
            "Quarrydon launcher: " + to_printable_line(result.error().message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Started from a desktop's menu, nobody reads that line: a start-up failure comes up in a
        // window too. When the window itself has failed, the line is all there is.
        if (!started_up) show_start_up_failure(args, result.error().message);
        return 1;
    }
    return 0;
}
