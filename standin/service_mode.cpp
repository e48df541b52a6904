#include "service_mode.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "account_service.hpp"
#include "secrets.hpp"
#include "store.hpp"
#include "text.hpp"

namespace tarnovexilium {
namespace {

int failed(std::string_view what) {
    std::cerr << "tarnovexilium: " << printable(what) << std::endl;
    return 1;
}

}  // namespace

int run_service(const ServiceOptions& options) {
    // SIGTERM and SIGINT are blocked here, before any thread exists, so every thread inherits the
    // mask and only the waiter below ever takes them.
    sigset_t stop_signals;
    ::sigemptyset(&stop_signals);
    ::sigaddset(&stop_signals, SIGTERM);
    ::sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up early makes a write fail instead of ending the service.
    ::signal(SIGPIPE, SIG_IGN);

    // The real service would start its game server from here on game_port; the stand-in has none
    // and only says when it could not have.
    if (::access(options.server_binary.c_str(), X_OK) != 0)
        std::cerr << "tarnovexilium: game server " << printable(options.server_binary.string())
                  << " is not an executable file" << std::endl;

    auto store = Store::open(options.db);
    if (!store) return failed(store.error().message);
    ServiceSettings settings;
    auto registration = random_token();
    auto shutdown = random_token();
    if (!registration || !shutdown)
        return failed("Cannot make tokens: " +
                      (registration ? shutdown : registration).error().message);
    settings.registration_token = *registration;
    settings.releases = options.releases;
    settings.shutdown_token = *shutdown;

    auto service = AccountService::create(**store, settings);
    if (!service) return failed(service.error().message);
    auto port = (*service)->bind(options.port);
    if (!port) return failed(port.error().message);
    (*service)->start();

    // The one place the tokens are ever written: the launcher reads this line from our pipe.
    const nlohmann::json ready = {{"registration_token", settings.registration_token},
                                  {"shutdown_token", settings.shutdown_token},
                                  {"url", "http://127.0.0.1:" + std::to_string(*port)}};
    std::cout << ready.dump() << '\n' << std::flush;
    if (!std::cout) {
        (*service)->stop();
        (*service)->wait();
        return failed("Cannot write the readiness record to standard output");
    }

    std::thread signal_waiter([&] {
        int signal = 0;
        (void)::sigwait(&stop_signals, &signal);
        (*service)->stop();
    });
    (*service)->wait();
    // The service may also have stopped on a stop request; wake the waiter, whose stop() then does
    // nothing. Until it is joined its thread id stays valid even if it has already ended.
    ::pthread_kill(signal_waiter.native_handle(), SIGTERM);
    signal_waiter.join();
    return 0;
}

}  // namespace tarnovexilium
