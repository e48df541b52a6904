// The account client's calls against a real HTTP service on 127.0.0.1: status and body rules, the
// messages a player sees, what a request carries, the one connection requests keep to, and a
// local service that has ended.
#include "account/account_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "support/canned_http_server.hpp"
#include "platform/json_full.hpp"
#include "support/fake_account_service.hpp"
#include "support/free_port.hpp"
#include "support/release_server.hpp"
#include "support/state_fixture.hpp"
#include "support/test_tls.hpp"

namespace quarrydon {
namespace {

using testing::FakeAccountService;
using testing::ScriptedAnswer;

// The call that makes its request to path, with the answer's value left out: "ok" or the message.
std::string outcome_of(AccountClient& client, std::string_view path) {
    // A default Result<void> is a success, so the branches whose calls return a value copy only an
    // error into it and drop the value.
    Result<void> done;
    if (path == "/v1/auth/login") {
        auto signed_in = client.sign_in("vesna", "pw");
        if (!signed_in) done = std::unexpected(signed_in.error());
    } else if (path == "/v1/auth/register") {
        auto created = client.create_account("vesna", "pw");
        if (!created) done = std::unexpected(created.error());
    } else if (path == "/v1/auth/logout") {
        // This call's result fits Result<void> as it is, success or error, so nothing has to be
        // carried over by hand.
        done = client.sign_out();
    } else if (path == "/v1/hangar") {
        done = client.confirm_session();
    } else {
        // ADD_FAILURE marks the test as failed but does not return, so an unknown path still falls
        // through to "ok" below; the recorded failure is what reveals the mistyped row.
        ADD_FAILURE() << "no call goes to " << path;
    }
    return done ? "ok" : done.error().message;
}

// One client and one service run through the whole table, so each row also checks that the answer
// before it, however malformed, left the client able to make a normal request. Rows are judged by
// message text alone: outcome_of turns a success into "ok" and a failure into its message, which
// may be empty.
TEST(AccountClient, AnswerRules) {
    FakeAccountService service;
    auto client = testing::make_test_client(service.base_url());
    struct Case {
        const char* path;
        ScriptedAnswer answer;
        bool ok;
        std::string expected;  // "ok" on success (the value is not used), else the message
    };
    // 200,000 bytes of valid JSON, 100,000 arrays deep. A reader that called itself once per level
    // could run out of stack here.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // The rows fix an order of decisions. A 401 from the hangar or logout path means an expired
    // session whatever the body says, while at sign-in and registration it is an ordinary refusal.
    // Otherwise the body must be one complete JSON text in valid UTF-8, whatever its content type,
    // so a 204 with no body fails too. With an error status, a string under "error" becomes the
    // message, even an empty one; other JSON gives the general text. The last row is valid JSON of
    // 5,242,882 bytes and is refused for its size.
    const Case cases[] = {
        {.path = "/v1/hangar",
         .answer = {.status = 200,
                    .body = R"({"slots":[1,2]})",
                    .content_type = "application/json"},
         .ok = true,
         .expected = "ok"},
        {.path = "/v1/hangar",
         .answer = {.status = 200, .body = R"("just text")", .content_type = "text/plain"},
         .ok = true,
         .expected = "ok"},
        {.path = "/v1/hangar",
         .answer = {.status = 299, .body = "[]", .content_type = "application/json"},
         .ok = true,
         .expected = "ok"},
        {.path = "/v1/auth/login",
         .answer = {.status = 401,
                    .body = R"({"error":"Wrong username or password."})",
                    .content_type = "application/json"},
         .ok = false,
         .expected = "Wrong username or password."},
        {.path = "/v1/auth/register",
         .answer = {.status = 401, .body = R"({"nope":1})", .content_type = "application/json"},
         .ok = false,
         .expected = "Account request failed"},
        {.path = "/v1/auth/register",
         .answer = {.status = 409,
                    .body = R"({"error":"Name taken"})",
                    .content_type = "application/json"},
         .ok = false,
         .expected = "Name taken"},
        {.path = "/v1/hangar",
         .answer = {.status = 401,
                    .body = R"({"error":"Token revoked"})",
                    .content_type = "application/json"},
         .ok = false,
         .expected = "Session expired. Please sign in."},
        {.path = "/v1/auth/logout",
         .answer = {.status = 401, .body = "not json", .content_type = "text/plain"},
         .ok = false,
         .expected = "Session expired. Please sign in."},
        {.path = "/v1/hangar",
         .answer = {.status = 500,
                    .body = "<html><body>Bad gateway</body></html>",
                    .content_type = "text/html"},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 500, .body = R"({"error":5})", .content_type = "application/json"},
         .ok = false,
         .expected = "Account request failed"},
        {.path = "/v1/hangar",
         .answer = {.status = 500, .body = R"({"error":null})", .content_type = "application/json"},
         .ok = false,
         .expected = "Account request failed"},
        {.path = "/v1/hangar",
         .answer = {.status = 500, .body = R"(["error","x"])", .content_type = "application/json"},
         .ok = false,
         .expected = "Account request failed"},
        {.path = "/v1/hangar",
         .answer = {.status = 500, .body = R"({"error":""})", .content_type = "application/json"},
         .ok = false,
         .expected = ""},
        {.path = "/v1/auth/logout",
         .answer = {.status = 204, .body = "", .content_type = ""},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 200, .body = "", .content_type = "application/json"},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 200, .body = "{} {}", .content_type = "application/json"},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 200, .body = "{\"a\":\"\xff\"}", .content_type = "application/json"},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 302,
                    .body = "<a href=/elsewhere>moved</a>",
                    .content_type = "text/html",
                    .headers = {{"Location", "/v1/auth/login"}}},
         .ok = false,
         .expected = "Invalid account service response"},
        {.path = "/v1/hangar",
         .answer = {.status = 302,
                    .body = R"({"error":"Moved"})",
                    .content_type = "application/json",
                    .headers = {{"Location", "/v1/auth/login"}}},
         .ok = false,
         .expected = "Moved"},
        {.path = "/v1/hangar",
         .answer = {.status = 200,
                    .body = "[" + std::string(5 << 20, ' ') + "]",
                    .content_type = "application/json"},
         .ok = false,
         .expected = "Invalid account service response"},
    };
    for (const auto& c : cases) {
        // The trace names the row by path, status and the first 60 characters of its body, so the
        // row of 5 MiB does not flood a failure report.
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.answer.status) + " " +
                     c.answer.body.substr(0, 60));
        // Forget the requests of earlier rows, or the count of one below would include them.
        service.clear_requests();
        service.answer(c.path, c.answer);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(outcome_of(client, c.path), c.expected);
        EXPECT_EQ(service.requests().size(), 1u);  // nothing retried, no redirect followed
    }

    // Deep nesting is read without trouble (the value is not written back out: that recurses).
    service.answer("/v1/hangar", {200, nested, "application/json", {}, {}});
    auto deep = client.confirm_session();
    // The streamed part is evaluated only when the check fails, so error() is not touched on a
    // success.
    EXPECT_TRUE(deep) << deep.error().message;
}

// Two calls, one POST and one GET, show what a request carries and what it leaves out. The sign-in
// answer holds the token "tok", yet the second request still bears "s3ss10n": sign_in hands the
// new token back and leaves storing it in the session to its caller.
TEST(AccountClient, RequestShape) {
    FakeAccountService service;
    service.answer_sign_in("/api/v1/auth/login", "tok", "Kite");
    service.answer("/api/v1/hangar", {200, "{}", "application/json", {}, {}});
    // A base URL with a path prefix: request paths follow it directly.
    auto client = testing::make_test_client(service.base_url() + "/api");
    client.session.session_token = "s3ss10n";

    // The name has letters outside ASCII and the password a quote mark, so the body check below
    // covers both UTF-8 text and JSON escaping.
    ASSERT_TRUE(client.sign_in("ünï", "p\"w"));
    ASSERT_TRUE(client.confirm_session());
    const auto requests = service.requests();
    // ASSERT, because the lines below index both requests and would read past the end of a shorter
    // list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/login");
    EXPECT_EQ(requests[0].body, "{\"password\":\"p\\\"w\",\"username\":\"ünï\"}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3ss10n");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v1/hangar");
    EXPECT_EQ(requests[1].body, "");
    // A GET has no body, so it must not announce a type for one.
    EXPECT_FALSE(requests[1].has_header("Content-Type"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer s3ss10n");
    for (const auto& request : requests) {
        EXPECT_FALSE(request.has_header("User-Agent"));
        EXPECT_FALSE(request.has_header("Cookie"));
        // libcurl can add "Expect: 100-continue" to a POST by itself, which makes the client pause
        // for an interim answer before it sends the body.
        EXPECT_FALSE(request.has_header("Expect"));
    }
}

TEST(AccountClient, SignedOutBearerIsSentWithItsSpace) {
    // A regular server trims the value's trailing space, so look at the bytes as sent.
    const std::string answer = R"({"session_token":"t","social":{"me":{"registered":true}}})";
    // The length is computed from the answer text so that the two cannot drift apart; a wrong
    // Content-Length would make the client cut the body or wait for more.
    testing::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(answer.size()) +
                                     "\r\nConnection: close\r\n\r\n" + answer);
    auto client = testing::make_test_client("http://127.0.0.1:" + std::to_string(server.port()));
    // An empty name and password still go out as a request: the client leaves judging them to the
    // service.
    ASSERT_TRUE(client.sign_in("", ""));
    const auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    // The search text begins and ends with a line break, so it matches only a whole header line
    // whose value is "Bearer" and one space, the form an empty session token takes.
    EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << heads[0];
}

// Each call's request as it goes over the wire: request line, then the headers the launcher sets,
// in the order it sets them (libcurl's own Host, Accept and Content-Length left out), then the body.
TEST(AccountClient, EachCallsRequestAsSent) {
    // One answer serves all the calls: it has the token and registered account that a sign-in
    // result needs, and for the other calls it is simply acceptable JSON.
    const std::string answer = R"({"session_token":"t2","social":{"me":{"registered":true}}})";
    testing::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(answer.size()) +
                                     "\r\nConnection: close\r\n\r\n" + answer);
    auto client = testing::make_test_client("http://127.0.0.1:" + std::to_string(server.port()));
    client.session.session_token = "t1";
    // Of the heads expected below, only account creation shows this token, in X-Local-Registration
    // next to the usual bearer line.
    client.session.registration_token = "reg-9";
    // stop_local_service sends nothing unless this callback is set and reports a running service,
    // so the last row depends on it.
    client.session.service_alive = [] { return true; };
    // The calls capture the client by reference, so it must outlive this table. Order within each
    // expected head matters: the stop request puts Authorization before Content-Type, the other
    // POSTs the reverse.
    const struct {
        const char* name;
        std::function<bool()> call;
        std::string head;  // request line and the launcher's own headers
    } cases[] = {
        {"sign-in", [&] { return client.sign_in("vesna", "pw").has_value(); },
         "POST /v1/auth/login HTTP/1.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer t1\r\n"},
        {"account creation", [&] { return client.create_account("vesna", "pw").has_value(); },
         "POST /v1/auth/register HTTP/1.1\r\nContent-Type: application/json\r\n"
         "X-Local-Registration: reg-9\r\nAuthorization: Bearer t1\r\n"},
        {"password change", [&] { return client.change_password("pw", "pw2").has_value(); },
         "POST /v1/auth/password HTTP/1.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer t1\r\n"},
        {"sign-out", [&] { return client.sign_out().has_value(); },
         "POST /v1/auth/logout HTTP/1.1\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer t1\r\n"},
        {"session check", [&] { return client.confirm_session().has_value(); },
         "GET /v1/hangar HTTP/1.1\r\nAuthorization: Bearer t1\r\n"},
        {"stop request",
         [&] {
             // The call gives no result to check, hence the fixed true; the head is the evidence.
             // It bears the token passed in, "stop-3", and not the session's "t1".
             client.stop_local_service("stop-3");
             return true;
         },
         "POST /v1/local/shutdown HTTP/1.1\r\nAuthorization: Bearer stop-3\r\n"
         "Content-Type: application/json\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The canned server's list keeps growing from row to row, so each row is checked as one
        // more than the count before it.
        const std::size_t before = server.request_heads().size();
        EXPECT_TRUE(c.call());
        const auto heads = server.request_heads();
        ASSERT_EQ(heads.size(), before + 1);
        std::string head;
        std::size_t start = 0;
        // Each turn takes one line with its line break and moves start just past it. For "GET
        // /v1/hangar HTTP/1.1" the break is found at 23, the piece is 25 characters long and the
        // next search starts at 25. The loop ends when no further break is found.
        for (std::size_t end; (end = heads.back().find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            const std::string line = heads.back().substr(start, end - start + 2);
            // The names are compared with their colon, so "Accept:" does not also hide a header
            // such as Accept-Encoding; an unexpected one stays in the text and fails the
            // comparison. A bare line break is the blank line that ends the head.
            if (!line.starts_with("Host:") && !line.starts_with("Accept:") &&
                !line.starts_with("Content-Length:") && line != "\r\n")
                head += line;
        }
        EXPECT_EQ(head, c.head);
    }
}

// Local play: once the service's process has ended, nothing more goes to its address (another
// program may be listening there by now); every call fails as though it got no answer, and the
// stop request is not sent.
TEST(AccountClient, AnEndedLocalServiceIsSentNothing) {
    FakeAccountService service;
    service.answer_sign_in("/v1/auth/login", "t", "Kite");
    auto client = testing::make_test_client(service.base_url());
    client.session.session_token = "t";
    bool alive = true;
    // The callback reads the local variable by reference, so setting alive to false later changes
    // what the client learns without touching the session again.
    client.session.service_alive = [&] { return alive; };
    ASSERT_TRUE(client.sign_in("vesna", "pw"));
    client.stop_local_service("stop-1");
    // The control for what follows: while the service lives, both the sign-in and the stop request
    // arrive, so the empty lists further down mean that the client held them back.
    ASSERT_EQ(service.requests().size(), 2u);

    alive = false;
    service.clear_requests();
    const std::string message = "Cannot reach the account service. Please retry.";
    // The calls return different result types, so a generic lambda brings them to one error type.
    // A call that wrongly succeeds yields "<success>", which cannot equal the expected message.
    const auto error_of = [](const auto& result) {
        return result ? LauncherError{"<success>"} : result.error();
    };
    const std::function<LauncherError()> calls[] = {
        [&] { return error_of(client.sign_in("vesna", "pw")); },
        [&] { return error_of(client.create_account("vesna", "pw")); },
        [&] { return error_of(client.change_password("pw", "pw2")); },
        [&] { return error_of(client.sign_out()); },
        [&] { return error_of(client.confirm_session()); },
    };
    for (const auto& call : calls) {
        const LauncherError error = call();
        EXPECT_EQ(error.message, message);
        // The kind is the same as for a service that could not be reached, so a caller need not
        // tell the two apart.
        EXPECT_EQ(error.kind, FailureKind::no_answer);
    }
    client.stop_local_service("stop-1");
    // The list was cleared when the service ended, so this covers the five calls above as well as
    // the stop request, which reports nothing itself.
    EXPECT_TRUE(service.requests().empty());

    // Without a local service there is nothing to stop.
    client.session.service_alive = nullptr;
    client.stop_local_service("stop-1");
    EXPECT_TRUE(service.requests().empty());
}

// Two ways to get no answer, an address with no fake service behind it and a service that is too
// slow, must give the player the same message.
TEST(AccountClient, NoAnswerMeansCannotReach) {
    const std::string message = "Cannot reach the account service. Please retry.";
    {
        auto client = testing::make_test_client("http://127.0.0.1:" +
                                                std::to_string(testing::unused_loopback_port()));
        auto result = client.sign_in("vesna", "pw");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(result.error().kind, FailureKind::no_answer);
    }
    {
        // A service slower than the client's limit (10 s in the launcher, shortened here).
        FakeAccountService service;
        // The service holds its answer for 1500 ms while the client allows 300 ms, so the time
        // limit is reached long before the answer.
        service.answer("/v1/hangar",
                       {200, "{}", "application/json", {}, std::chrono::milliseconds(1500)});
        auto client =
            testing::make_test_client(service.base_url(), std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        auto result = client.confirm_session();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
        // The bound lies below the service's 1500 ms, which shows that the client gave up by
        // itself, and leaves 1100 ms above its own limit for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    }
}

// A body can be too large, cut short or missing while the status has already arrived. Where the
// status alone decides, as with a 401 to the session check, the player still gets that answer;
// where the body is needed, the answer counts as invalid and not as a service out of reach.
TEST(AccountClient, AnswersWhoseBodyDoesNotArrive) {
    using namespace std::chrono_literals;
    testing::ReleaseServer server;
    // The client gives up after 2 s; a body that would take longer must not be waited for.
    const auto stall = [](std::size_t) { std::this_thread::sleep_for(2500ms); };
    struct Case {
        const char* name;
        const char* path;
        testing::ReleaseAnswer answer;
        std::string message;
    };
    // Where declared_length is set it promises more than is sent: the 200 row announces 100 bytes
    // and delivers 6, so the body ends 94 bytes early.
    const Case cases[] = {
        {.name = "401 with a 5 MiB body",
         .path = "/v1/hangar",
         .answer = {.status = 401, .body = std::string(5 << 20, 'x')},
         .message = "Session expired. Please sign in."},
        {.name = "200 cut short",
         .path = "/v1/hangar",
         .answer = {.status = 200, .body = "{\"a\":1", .declared_length = 100},
         .message = "Invalid account service response"},
        {.name = "401 to sign-in cut short: an ordinary answer",
         .path = "/v1/auth/login",
         .answer = {.status = 401, .body = "{\"err", .declared_length = 100},
         .message = "Invalid account service response"},
        {.name = "401 whose body never comes",
         .path = "/v1/hangar",
         .answer = {.status = 401, .declared_length = 100, .between_pieces = stall},
         .message = "Session expired. Please sign in."},
    };
    // The stalling answer goes last: the server answers one connection at a time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.path, c.answer);
        // A new client for each row, so no connection left by a cut-off answer carries over to the
        // next.
        auto client = testing::make_test_client(server.url(""), 2s);
        EXPECT_EQ(outcome_of(client, c.path), c.message);
    }
}

// A client of a TLS service from a test authority, with the launcher's account client settings
// unless told otherwise.
AccountClient tls_client(const FakeAccountService& service,
                         const testing::TestCertificates& certificates,
                         HttpClientOptions options = AccountClient::http_options()) {
    // The options arrive by value, so adding the test authority here changes neither the caller's
    // copy nor the launcher's settings.
    options.ca_bundle_pem = certificates.ca_pem;
    auto http = HttpClient::create(std::move(options));
    EXPECT_TRUE(http) << http.error().message;
    AccountClient client(std::move(*http));
    client.session.backend_url = service.base_url();
    return client;
}

// The account requests of a sign-in, Play and sign-out, each of which must succeed.
void sign_in_play_sign_out(AccountClient& client) {
    // The function returns void because ASSERT needs that. A failed ASSERT leaves this function
    // only; the calling test goes on to its own checks.
    auto signed_in = client.sign_in("vesna", "pw");
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    // Storing the token is the caller's part; without this line the next two requests would go out
    // with the session's old token.
    client.session.session_token = signed_in->session_token;
    auto confirmed = client.confirm_session();
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    auto signed_out = client.sign_out();
    ASSERT_TRUE(signed_out) << signed_out.error().message;
}

// Gives each test a fresh TLS service that accepts sign-in, session check and sign-out. The
// service can be built only once the certificates exist, so it sits in an optional that SetUp
// fills. A fatal failure in SetUp makes GoogleTest skip the test body, so tests use service_
// without checking it.
class AccountClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = testing::make_test_certificates("127.0.0.1");
        ASSERT_TRUE(made) << made.error().message;
        certificates_ = std::move(*made);
        service_.emplace(certificates_);
        service_->answer_sign_in("/v1/auth/login", "tok-1", "Kite");
        service_->answer("/v1/hangar", {});
        service_->answer("/v1/auth/logout", {});
    }

    testing::TestCertificates certificates_;
    std::optional<FakeAccountService> service_;  // outlives every session a test makes
};

// Runs the same three requests with two sets of options and counts handshakes and connections. The
// control shows that the counters do see separate connections: without reuse, three requests cost
// three handshakes.
TEST_F(AccountClientTls, SignInPlayAndSignOutShareOneHandshake) {
    HttpClientOptions one_per_request;
    one_per_request.total_limit = std::chrono::seconds(10);
    const struct {
        const char* name;
        HttpClientOptions options;
        long handshakes;
    } cases[] = {
        {"a client that keeps no connection (the control)", one_per_request, 3},
        {"the launcher's account client", AccountClient::http_options(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service's count runs on over both rows, so each row is measured as a difference.
        const long before = service_->tls_handshakes();
        service_->clear_requests();
        {
            auto client = tls_client(*service_, certificates_, c.options);
            sign_in_play_sign_out(client);
        }
        EXPECT_EQ(service_->tls_handshakes() - before, c.handshakes);
        // Requests on one connection share the client's port, so the number of different ports is
        // the number of connections used.
        std::set<int> connections;
        for (const auto& request : service_->requests()) connections.insert(request.client_port);
        EXPECT_EQ(connections.size(), static_cast<std::size_t>(c.handshakes));
    }
}

TEST_F(AccountClientTls, AConnectionThatEndedIsNotUsedAgain) {
    using namespace std::chrono_literals;
    // Each row disturbs things between a sign-in, which leaves a connection open, and two session
    // checks. The first check shows what the player sees; the second must succeed in every row.
    struct Case {
        const char* name;
        // Ends the kept connection of the request before, or makes the next request fail.
        std::function<void(FakeAccountService&, int client_port)> between;
        std::string first_hangar_result;  // the session check right after it
    };
    const Case cases[] = {
        {.name = "the service closed it while it was idle",
         .between =
             [](FakeAccountService& service, int client_port) {
                 // The idle connection is closed under the client, yet the row expects "ok": the
                 // session check has to reconnect within the same call, with no error for the
                 // player.
                 ASSERT_TRUE(service.drop_connection(client_port));
             },
         .first_hangar_result = "ok"},
        {.name = "the request on it ran out of time",
         .between =
             [](FakeAccountService& service, int) {
                 // The 1500 ms delay exceeds the 1 s limit set below, so the request fails while
                 // its answer is still due on that connection.
                 service.answer("/v1/hangar", {.delay = 1500ms});
             },
         .first_hangar_result = "Cannot reach the account service. Please retry."},
        {.name = "the service ended the session (the answer's body is never read)",
         .between =
             [](FakeAccountService& service, int) {
                 // The status settles the result, leaving 1 MiB of body unread. Reusing that
                 // connection would mean reading those bytes first, so a new one is expected.
                 service.answer("/v1/hangar",
                                {.status = 401, .body = std::string(1 << 20, ' ')});
             },
         .first_hangar_result = "Session expired. Please sign in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the plain answer, since the rows share one service.
        service_->answer("/v1/hangar", {});
        // With the list emptied here, its first entry below is this row's sign-in.
        service_->clear_requests();
        HttpClientOptions options = AccountClient::http_options();
        options.total_limit = 1s;  // the launcher's 10 s, shortened for the time-out
        auto client = tls_client(*service_, certificates_, options);
        ASSERT_TRUE(client.sign_in("", ""));
        // Read after the sign-in, so the handshake that opened the first connection is not
        // counted.
        const long before = service_->tls_handshakes();
        // The newest request is the sign-in, and its client port identifies the connection to end.
        c.between(*service_, service_->requests().back().client_port);

        auto first = client.confirm_session();
        EXPECT_EQ(first ? "ok" : first.error().message, c.first_hangar_result);
        // The scripted delay or 401 must be gone before the second check, or that would fail for
        // the same reason as the first.
        service_->answer("/v1/hangar", {});
        auto second = client.confirm_session();
        EXPECT_TRUE(second) << second.error().message;
        // The request after the connection ended opened a new one, with a handshake of its own.
        EXPECT_GE(service_->tls_handshakes() - before, 1);
        const auto requests = service_->requests();
        // Two entries are the least that makes the port comparison below meaningful; with a single
        // request, first and last would be the same.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_NE(requests.back().client_port, requests.front().client_port);
    }
}

}  // namespace
}  // namespace quarrydon
