// An account service running inside the test on 127.0.0.1, over a store in a temporary folder,
// with a clock the test can move on and cheap scrypt parameters (the cost is a setting; tests of
// the built program use the real default). Requests go through cpp-httplib's client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account_service.hpp"
#include "program_harness.hpp"
#include "store.hpp"

namespace tarnovexilium::testing {

inline constexpr ScryptParams k_cheap_scrypt{std::uint64_t{1} << 10, 8, 1};

struct Answer {
    int status = 0;  // 0: no answer
    nlohmann::json body;
    std::string raw;
};

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { start(k_cheap_scrypt); }
    void TearDown() override { stop(); }

    void start(ScryptParams params);
    void stop();  // the service and the store; the database file stays

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::filesystem::path db_path() const { return folder_.path() / "hangar.sqlite3"; }
    AccountService& service() { return *service_; }

    Answer send(const std::string& method, const std::string& path, const std::string& body,
                const httplib::Headers& headers = {});
    Answer post(const std::string& path, const nlohmann::json& body,
                const httplib::Headers& headers = {}) {
        return send("POST", path, body.dump(), headers);
    }
    Answer hangar(const std::string& session) {
        return send("GET", "/v1/hangar", "", bearer(session));
    }

    static httplib::Headers bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }
    httplib::Headers registration() const { return {{"X-Local-Registration", registration_token}}; }
    Answer register_account(const std::string& name, const std::string& password) {
        return post("/v1/auth/register", {{"password", password}, {"username", name}},
                    registration());
    }
    Answer login(const std::string& name, const std::string& password) {
        return post("/v1/auth/login", {{"password", password}, {"username", name}});
    }
    // The session token of a successful sign-in or registration (fails the test otherwise).
    static std::string session_of(const Answer& answer);

    void advance_clock(std::chrono::seconds by) { clock_offset_ += by.count(); }

    const std::string registration_token = std::string(64, 'a');
    const std::string shutdown_token = std::string(64, 'b');
    // What start() gives the service besides the tokens, the cost and the clock; a derived
    // fixture may change it before SetUp.
    ServiceSettings base_settings;

private:
    TempDir folder_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<AccountService> service_;
    int port_ = 0;
    std::atomic<long long> clock_offset_{0};
};

// A connection of the test's own to 127.0.0.1, for requests cpp-httplib's client would not send
// (no Host header, two of them) and for clients that send slowly.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the service has closed the connection (or it never opened).
    bool send(std::string_view bytes);
    // Everything the service sends until it closes the connection or the time runs out; the
    // status and the body parsed as JSON when they are there.
    Answer answer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the service has answered or closed the connection within limit (nothing is read).
    bool ended_within(std::chrono::milliseconds limit);
    // When connecting ended, about when the service accepted the connection.
    std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point connected_at_;
};

}  // namespace tarnovexilium::testing
