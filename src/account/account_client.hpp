// The launcher's only caller of the account service, over HTTP. One JSON request per call, with
// the session as a bearer credential; every outcome becomes what the call answers with or one
// short message the player can read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/account_service.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quarrydon {

class AccountClient final : public AccountService {
public:
    // What the client's HTTP client is made with: 10 s for each request as a whole, and the
    // connection to the service kept between requests, so a sign-in, Play and sign-out cost one
    // TLS handshake instead of three.
    static HttpClientOptions http_options();

    explicit AccountClient(HttpClient client) : http_client_(std::move(client)) {}

    Result<SignedIn> sign_in(const std::string& username, const std::string& password) override;
    Result<SignedIn> create_account(const std::string& username,
                                    const std::string& password) override;
    Result<std::string> change_password(const std::string& current,
                                        const std::string& password) override;
    Result<void> sign_out() override;
    Result<void> confirm_session() override;
    void stop_local_service(const std::string& shutdown_token) override;

private:
    struct Call;  // one request: its path, its body, and what a 401 means for it

    // The answer's JSON value on a 2xx status. At most the HTTP client's limit (10 s) plus parsing.
    Result<Json> request(const Call& call) const;
    Result<SignedIn> enter(const Call& call) const;

    HttpClient http_client_;
};

}  // namespace quarrydon
