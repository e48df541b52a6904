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

private:
    TempDir folder_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<AccountService> service_;
    int port_ = 0;
    std::atomic<long long> clock_offset_{0};
};

}  // namespace tarnovexilium::testing
