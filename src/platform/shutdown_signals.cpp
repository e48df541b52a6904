// The handler runs on whichever thread the kernel picks, in the middle of anything, so it only
// touches lock-free atomics and calls write(2), and keeps errno as it found it. A registered wake
// descriptor may be unregistered and closed while a handler runs on another thread; the count of
// running handlers lets the unregistering side wait until none can still be writing to it.
#include "platform/shutdown_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace quarrydon {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_handlers_running{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

extern "C" void on_shutdown_signal(int) {
    const int saved_errno = errno;
    g_handlers_running.fetch_add(1);
    g_requested.store(true);
    if (const int fd = g_wake_fd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    g_handlers_running.fetch_sub(1);
    errno = saved_errno;
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    // Calls that can be restarted are, so a signal costs threads that were not looking nothing
    // but an EINTR from the calls that never restart (poll and its kind), which they handle.
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

bool inherited_as_ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void reset_inherited_signal_state() {
    // Flags go too: SA_NOCLDWAIT would reap behind our back just the same.
    set_disposition(SIGCHLD, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void install_shutdown_handlers() {
    set_disposition(SIGTERM, on_shutdown_signal);
    for (const int sig : {SIGHUP, SIGINT}) {
        if (!inherited_as_ignored(sig)) set_disposition(sig, on_shutdown_signal);
    }
}

bool shutdown_requested() { return g_requested.load(); }

const std::atomic<bool>& shutdown_flag() { return g_requested; }

ShutdownWake::ShutdownWake(int eventfd) { g_wake_fd.store(eventfd); }

ShutdownWake::~ShutdownWake() {
    g_wake_fd.store(-1);
    // A handler that read the descriptor before the store above counted itself in first, so once
    // the count is zero none is left that could still write to it. Handlers are a few
    // instructions long.
    while (g_handlers_running.load() != 0) std::this_thread::yield();
}

}  // namespace quarrydon
