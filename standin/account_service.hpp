// The stand-in's account service: the HTTP interface the launcher's account client speaks, on
// 127.0.0.1, over a Store. JSON in and out; every refusal is a 4xx answer whose "error" a player
// can read. Account creation needs the registration token in "X-Local-Registration"; the stop
// request needs the shutdown token as its bearer credential. Both tokens are compared in constant
// time and never written anywhere by this module.
//
// Only requests for its own address get an answer: the Host header must be exactly
// "127.0.0.1:PORT", so that a web page that has a name of its own point at 127.0.0.1 cannot reach
// it. A request with a body must say "Content-Type: application/json", which no web form can send
// without the browser asking the service first. Slow clients are bounded as LocalHttpServer
// describes; sign-ins are slowed down per name as LoginThrottle describes, and at most a few
// password hashes are computed at once, handed out in the order they were asked for.
//
// Requests from the service's own user (the player's launcher and game) go ahead of other local
// users' in a name's line and for the hashes (see lane.hpp). The user is looked up per connection
// (see peer_user.hpp; one whose user cannot be found counts as another user's), and other users'
// connections are handled on a quarter of the threads only (see LocalHttpServer).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.hpp"
#include "password_hash.hpp"
#include "store.hpp"

namespace tarnovexilium {

struct ServiceSettings {
    // With a folder of published releases the service plays the online service for a whole
    // round on one machine: it serves the folder's files under "/releases/", and anyone may
    // create an account, as online, without the registration token.
    std::filesystem::path releases;
    std::string registration_token;
    std::string shutdown_token;
    ScryptParams password_params = k_scrypt_default;
    std::chrono::seconds session_lifetime = std::chrono::days(30);
    // The service's clock; tests move it on to let sessions expire.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // A connection must have sent its whole request, head and body, this long after it was
    // accepted; otherwise it is closed.
    std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
    // How late the answer to a name's first failed sign-in comes; the delay doubles with each
    // failure in a row, up to the longest. The longest stays well below the launcher's 10 s limit
    // for an account request, so that a player's own typo is still answered as one while others
    // stand in the name's line.
    std::chrono::milliseconds failed_login_delay = std::chrono::milliseconds(250);
    std::chrono::milliseconds longest_failed_login_delay = std::chrono::seconds(4);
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
