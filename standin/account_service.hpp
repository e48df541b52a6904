// The stand-in's account service: the HTTP interface the launcher's account client speaks, on
// 127.0.0.1, over a Store. JSON in and out; every refusal is a 4xx answer whose "error" a player
// can read. Account creation needs the registration token in "X-Local-Registration"; the stop
// request needs the shutdown token as its bearer credential. Both tokens are compared in constant
// time and never written anywhere by this module.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "error.hpp"
#include "password_hash.hpp"
#include "store.hpp"

namespace tarnovexilium {

struct ServiceSettings {
    std::string registration_token;
    std::string shutdown_token;
    ScryptParams password_params = k_scrypt_default;
    std::chrono::seconds session_lifetime = std::chrono::days(30);
    // The service's clock; tests move it on to let sessions expire.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

class AccountService {
public:
    // Fails when the stand-in hash for unknown names cannot be made (see login).
    static Result<std::unique_ptr<AccountService>> create(Store& store, ServiceSettings settings);
    ~AccountService();  // stops and waits, when started
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and returns the port. Fails with the reason.
    Result<int> bind(int port);
    // Answers requests on threads of its own from now until stopped; returns once it is listening.
    void start();
    // Stops accepting and lets requests being answered finish. A granted stop request does the
    // same after its answer.
    void stop();
    // Returns once the service has stopped.
    void wait();

private:
    struct Impl;
    explicit AccountService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnovexilium
