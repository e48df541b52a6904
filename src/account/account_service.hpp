// The account service as the launcher's actions use it: one typed call per thing they ask of it,
// each answering with what the action needs or one message the player can read. Which request a
// call makes, what its answer must hold and what a 401 means is each call's own business;
// account_client.hpp speaks it over HTTP, and tests hand dispatch a fake instead.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quarrydon {

// What the calls need to speak for the player: where the service is, the player's session, and in
// local play the token that allows creating an account and whether the service still runs.
struct AccountSession {
    std::string backend_url;         // accepted by validate_backend_url; never changes later
    std::string registration_token;  // local play only
    std::string session_token;       // empty means signed out
    // Local play: whether the service's process still runs. Once it says no, nothing more is sent
    // to its address, where any other program of any user may be listening by now. Unset for the
    // online service.
    std::function<bool()> service_alive;
};

// A sign-in or account creation the service accepted, for an account it has fully registered.
struct SignedIn {
    std::string session_token;         // never empty
    std::optional<std::string> pilot;  // the service's display name for the pilot, when it sent one
};

// Every call fails with kind `no_answer` when no answer came; every call but sign_in and
// create_account fails with kind `session_expired` when the service has ended the session.
class AccountService {
public:
    virtual ~AccountService() = default;

    // Every call but the stop request carries session.session_token; the caller changes it as
    // the answers say.
    AccountSession session;

    // Fail with the service's own refusal ("Wrong username or password."), "A registered account
    // is required." or "Missing session". A 401 here is an ordinary refusal.
    virtual Result<SignedIn> sign_in(const std::string& username, const std::string& password) = 0;
    // The same, creating the account; in local play it carries the registration token.
    virtual Result<SignedIn> create_account(const std::string& username,
                                            const std::string& password) = 0;
    // The replacement session the service issues with the new password, or "Missing replacement
    // session".
    virtual Result<std::string> change_password(const std::string& current,
                                                const std::string& password) = 0;
    virtual Result<void> sign_out() = 0;
    // Whether the service still knows the session; Play asks before it starts the game.
    virtual Result<void> confirm_session() = 0;
    // Local play: asks the service to stop, with the token it gave when it started. What it
    // answers does not matter, and nothing is sent once it has ended.
    virtual void stop_local_service(const std::string& shutdown_token) = 0;
};

}  // namespace quarrydon
