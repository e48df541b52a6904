// AccountClient::request against a real HTTP service on 127.0.0.1: status and body rules, the
// messages a player sees, and what a request carries.
#include "account/account_client.hpp"

#include <gtest/gtest.h>

#include "account/account_client.hpp"
#include "support/canned_http_server.hpp"
#include "support/fake_account_service.hpp"
#include "support/free_port.hpp"
#include "support/state_fixture.hpp"

namespace quarrydon {
namespace {

using testing::FakeAccountService;
using testing::ScriptedAnswer;

TEST(AccountClient, AnswerRules) {
    FakeAccountService service;
    auto session = testing::make_test_session(service.base_url());
    struct Case {
        const char* path;
        ScriptedAnswer answer;
        bool ok;
        std::string expected;  // the value as compact JSON on success, else the message
    };
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"/v1/hangar",
         {200, R"({"slots":[1,2]})", "application/json", {}, {}},
         true,
         R"({"slots":[1,2]})"},
        {"/v1/hangar", {200, R"("just text")", "text/plain", {}, {}}, true, R"("just text")"},
        {"/v1/hangar", {299, "[]", "application/json", {}, {}}, true, "[]"},
        {"/v1/auth/login",
         {401, R"({"error":"Wrong username or password."})", "application/json", {}, {}},
         false,
         "Wrong username or password."},
        {"/v1/auth/register",
         {401, R"({"nope":1})", "application/json", {}, {}},
         false,
         "Account request failed"},
        {"/v1/auth/register",
         {409, R"({"error":"Name taken"})", "application/json", {}, {}},
         false,
         "Name taken"},
        {"/v1/hangar",
         {401, R"({"error":"Token revoked"})", "application/json", {}, {}},
         false,
         "Session expired. Please sign in."},
        {"/v1/auth/logout",
         {401, "not json", "text/plain", {}, {}},
         false,
         "Session expired. Please sign in."},
        {"/v1/hangar",
         {500, "<html><body>Bad gateway</body></html>", "text/html", {}, {}},
         false,
         "Invalid account service response"},
        {"/v1/hangar",
         {500, R"({"error":5})", "application/json", {}, {}},
         false,
         "Account request failed"},
        {"/v1/hangar",
         {500, R"({"error":null})", "application/json", {}, {}},
         false,
         "Account request failed"},
        {"/v1/hangar",
         {500, R"(["error","x"])", "application/json", {}, {}},
         false,
         "Account request failed"},
        {"/v1/hangar", {500, R"({"error":""})", "application/json", {}, {}}, false, ""},
        {"/v1/auth/logout", {204, "", "", {}, {}}, false, "Invalid account service response"},
        {"/v1/hangar",
         {200, "", "application/json", {}, {}},
         false,
         "Invalid account service response"},
        {"/v1/hangar",
         {200, "{} {}", "application/json", {}, {}},
         false,
         "Invalid account service response"},
        {"/v1/hangar",
         {200, "{\"a\":\"\xff\"}", "application/json", {}, {}},
         false,
         "Invalid account service response"},
        {"/v1/hangar",
         {302, "<a href=/elsewhere>moved</a>", "text/html", {{"Location", "/v1/auth/login"}}, {}},
         false,
         "Invalid account service response"},
        {"/v1/hangar",
         {302, R"({"error":"Moved"})", "application/json", {{"Location", "/v1/auth/login"}}, {}},
         false,
         "Moved"},
        {"/v1/hangar",
         {200, "[" + std::string(5 << 20, ' ') + "]", "application/json", {}, {}},
         false,
         "Invalid account service response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.answer.status) + " " +
                     c.answer.body.substr(0, 60));
        service.clear_requests();
        service.answer(c.path, c.answer);
        auto result = AccountClient::request(session, c.path, std::nullopt);
        ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error().message);
        EXPECT_EQ(result ? to_json_text(*result) : result.error().message, c.expected);
        EXPECT_EQ(service.requests().size(), 1u);  // nothing retried, no redirect followed
    }

    // Deep nesting is read without trouble (the value is not written back out: that recurses).
    service.answer("/v1/hangar", {200, nested, "application/json", {}, {}});
    auto deep = AccountClient::request(session, "/v1/hangar", std::nullopt);
    ASSERT_TRUE(deep) << deep.error().message;
    EXPECT_TRUE(deep->is_array());
}

TEST(AccountClient, RequestShape) {
    FakeAccountService service;
    service.answer("/api/v1/auth/login", {200, "{}", "application/json", {}, {}});
    service.answer("/api/v1/hangar", {200, "{}", "application/json", {}, {}});
    // A base URL with a path prefix: request paths follow it directly.
    auto session = testing::make_test_session(service.base_url() + "/api");
    session.session_token = "s3ss10n";

    ASSERT_TRUE(AccountClient::request(session, "/v1/auth/login",
                                       Json{{"username", "ünï"}, {"password", "p\"w"}}));
    ASSERT_TRUE(AccountClient::request(session, "/v1/hangar", std::nullopt));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/login");
    EXPECT_EQ(requests[0].body, "{\"password\":\"p\\\"w\",\"username\":\"ünï\"}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3ss10n");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v1/hangar");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].has_header("Content-Type"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer s3ss10n");
    for (const auto& request : requests) {
        EXPECT_FALSE(request.has_header("User-Agent"));
        EXPECT_FALSE(request.has_header("Cookie"));
        EXPECT_FALSE(request.has_header("Expect"));
    }
}

TEST(AccountClient, SignedOutBearerIsSentWithItsSpace) {
    // A regular server trims the value's trailing space, so look at the bytes as sent.
    testing::CannedHttpServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    auto session = testing::make_test_session("http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(AccountClient::request(session, "/v1/auth/login", Json::object()));
    const auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << heads[0];
}

TEST(AccountClient, NoAnswerMeansCannotReach) {
    const std::string message = "Cannot reach the account service. Please retry.";
    {
        auto session = testing::make_test_session("http://127.0.0.1:" +
                                                  std::to_string(testing::unused_loopback_port()));
        auto result = AccountClient::request(session, "/v1/auth/login", Json::object());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
    }
    {
        // A service slower than the client's limit (10 s in the launcher, shortened here).
        FakeAccountService service;
        service.answer("/v1/hangar",
                       {200, "{}", "application/json", {}, std::chrono::milliseconds(1500)});
        auto session =
            testing::make_test_session(service.base_url(), std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        auto result = AccountClient::request(session, "/v1/hangar", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    }
}

}  // namespace
}  // namespace quarrydon
