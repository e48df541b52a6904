// The page server of the built launcher, spoken to over raw sockets: addresses, guards, limits,
// exact answers, and how the run ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_account_service.hpp"
#include "support/loopback_socket.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::FakeAccountService;
using testing::post_action;
using testing::raw_exchange;
using testing::RunningLauncher;
using testing::status_line;

// Body of the plain refusals. The server sends it with both 403 and 400, so a test has to check
// the status as well to tell the two apart.
constexpr const char* k_invalid = R"({"error":"Invalid launcher request"})";

// Whole answers are compared as text, so the order and spelling of these headers are part of the
// check. The last line ends with the blank line that closes the head, which lets the caller append
// the body directly.
std::string fixed_headers() {
    return "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
           "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
           "Connection: close\r\n\r\n";
}

// The length is computed from the expected body, so a wrong Content-Length from the server fails
// the comparison even when the body is right. For {"notice":""} it comes to 13.
std::string expected_answer(const std::string& status, const std::string& type,
                            const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fixed_headers() + body;
}

// One launcher for the tests that do not end it.
class LoopbackProtocol : public ::testing::Test {
protected:
    // The service has to exist first, because its address goes on the launcher's command line.
    // State left in the launcher by one test is seen by the next, so tests here must not rely on a
    // fresh launcher.
    static void SetUpTestSuite() {
        service_ = new FakeAccountService();
        launcher_ = new RunningLauncher({"--backend", service_->base_url()});
    }
    // Reverse order of creation: the launcher goes first, so it never outlives the backend it was
    // pointed at.
    static void TearDownTestSuite() {
        delete launcher_;
        delete service_;
    }
    // A fatal failure here keeps the test body from running, so no test talks to a launcher that
    // did not come up.
    void SetUp() override { ASSERT_TRUE(launcher_->started()); }

    // Sends the correct Host and token, so a refusal seen through this helper comes from the path
    // or the body.
    static std::string post(const std::string& path, const std::string& body = "{}") {
        return post_action(launcher_->port(), launcher_->host(), launcher_->token(), path, body);
    }
    // Reads the notice from "/status", not "/progress", whose notice is a different one. A reply
    // without the field makes at() throw, which fails the test.
    static std::string notice() {
        return nlohmann::json::parse(body_of(post("/status"))).at("notice").get<std::string>();
    }

    // Raw pointers, since the suite hooks decide when the objects are made and destroyed. Being
    // static, they can be used by the helpers above and by lambdas that capture nothing.
    static inline FakeAccountService* service_ = nullptr;
    static inline RunningLauncher* launcher_ = nullptr;
};

TEST_F(LoopbackProtocol, ServesThePageAtItsTokenPath) {
    const std::string answer =
        raw_exchange(launcher_->port(), "GET " + launcher_->page_path() +
                                            " HTTP/1.1\r\nHost: " + launcher_->host() + "\r\n\r\n");
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    const std::string page = body_of(answer);
    // The page is taken from the answer itself, so this line checks the head and the length, not
    // the page's content. The two lines below look into the content.
    EXPECT_EQ(answer, expected_answer("200 OK", "text/html; charset=utf-8", page));
    EXPECT_EQ(page.find("__TOKEN__"), std::string::npos);
    // The quotes are part of the search: the token must stand in the page as a complete quoted
    // string, not merely somewhere inside a longer one.
    EXPECT_NE(page.find("\"" + launcher_->token() + "\""), std::string::npos);
}

// Sends raw requests that differ from an acceptable one mostly in a single point, so that the
// status shows which guard answered.
TEST_F(LoopbackProtocol, RequestTable) {
    const std::string host = launcher_->host();
    const std::string token = launcher_->token();
    const std::string page = launcher_->page_path();
    // A valid port that is certainly not the launcher's: 40000 gives 40001, and 65535, which has
    // no successor, gives 1.
    const std::string other_port =
        "127.0.0.1:" + std::to_string(launcher_->port() == 65535 ? 1 : launcher_->port() + 1);
    // Builds a request that passes the Host and token guards. The extra text must consist of
    // complete header lines, each with its own CRLF, because Content-Length follows it directly.
    // Three header fields are present before any extra ones.
    const auto post_with = [&](const std::string& path, const std::string& extra,
                               const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Launcher-Token: " + token +
               "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    std::string upper_token = token;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string fields_24, fields_25;
    // 21 fillers plus the Host, X-Launcher-Token and Content-Length that post_with writes make 24
    // fields, the largest number accepted. The next line adds the one that is too many.
    for (int i = 0; i < 21; ++i) fields_24 += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    fields_25 = fields_24 + "X-Filler-last: 1\r\n";
    // The JSON around the padding takes 10 bytes, 8 before it and 2 after, so subtracting 10 makes
    // the whole body exactly 16384 bytes. Both bodies are valid JSON, which leaves their size as
    // the only reason to refuse one.
    const std::string padding_16384 = "{\"pad\":\"" + std::string(16384 - 10, 'a') + "\"}";
    const std::string padding_16385 = "{\"pad\":\"" + std::string(16385 - 10, 'a') + "\"}";

    struct Case {
        const char* name;
        std::string request;
        // Without the "HTTP/1.1 " prefix, which the loop and expected_answer each add.
        const char* status;
        std::string body;  // empty: not checked
    };
    // The expected statuses also fix the order of the guards. A wrong or missing Host gives 400
    // even when the token is missing too; with the right Host, a bad token, method or page path
    // gives 403. Only past those does an unknown action get its own message. "Content-Length in
    // letters" reaches the login and fails for want of a username, which shows that the text after
    // the head was not parsed as JSON.
    const Case cases[] = {
        {.name = "page without final slash",
         .request = "GET /" + token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "root",
         .request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "page with a query",
         .request = "GET " + page + "?x=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "HEAD of the page",
         .request = "HEAD " + page + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "GET of an action",
         .request = "GET /status HTTP/1.1\r\nHost: " + host + "\r\nX-Launcher-Token: " + token +
                    "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "no token",
         .request = "POST /status HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "token in upper case",
         .request = "POST /status HTTP/1.1\r\nHost: " + host +
                    "\r\nX-Launcher-Token: " + upper_token + "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "lower-case method",
         .request = "post /status HTTP/1.1\r\nHost: " + host + "\r\nX-Launcher-Token: " + token +
                    "\r\n\r\n",
         .status = "403 Forbidden",
         .body = k_invalid},
        {.name = "header names in any case",
         .request = "POST /progress HTTP/1.1\r\nhOST: " + host + "\r\nx-launcher-token: " + token +
                    "\r\n\r\n",
         .status = "200 OK",
         .body = R"({"notice":""})"},
        {.name = "first Host counts",
         .request = "POST /progress HTTP/1.1\r\nHost: " + host +
                    "\r\nHost: localhost\r\nX-Launcher-Token: " + token + "\r\n\r\n",
         .status = "200 OK",
         .body = ""},
        {.name = "Host naming localhost",
         .request =
             "POST /status HTTP/1.1\r\nHost: localhost:" + std::to_string(launcher_->port()) +
             "\r\nX-Launcher-Token: " + token + "\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "Host with another port",
         .request = "POST /status HTTP/1.1\r\nHost: " + other_port +
                    "\r\nX-Launcher-Token: " + token + "\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "no Host",
         .request = "POST /status HTTP/1.1\r\nX-Launcher-Token: " + token + "\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "Host wins over a bad token",
         .request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "own Origin",
         .request = post_with("/progress", "Origin: http://" + host + "\r\n", ""),
         .status = "200 OK",
         .body = ""},
        {.name = "empty Origin",
         .request = post_with("/progress", "Origin: \r\n", ""),
         .status = "200 OK",
         .body = ""},
        {.name = "Origin null",
         .request = post_with("/progress", "Origin: null\r\n", ""),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "Origin with another port",
         .request = post_with("/progress", "Origin: http://" + other_port + "\r\n", ""),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "Origin naming localhost",
         .request = post_with(
             "/progress", "Origin: http://localhost:" + std::to_string(launcher_->port()) + "\r\n",
             ""),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "24 header fields",
         .request = post_with("/progress", fields_24, ""),
         .status = "200 OK",
         .body = ""},
        {.name = "25 header fields",
         .request = post_with("/progress", fields_25, ""),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "body of 16384 bytes",
         .request = post_with("/status", "", padding_16384),
         .status = "200 OK",
         .body = ""},
        {.name = "body of 16385 bytes",
         .request = post_with("/status", "", padding_16385),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "Content-Length in letters",
         .request = "POST /login HTTP/1.1\r\nHost: " + host + "\r\nX-Launcher-Token: " + token +
                    "\r\nContent-Length: abc\r\n\r\nnot json",
         .status = "400 Bad Request",
         .body = R"({"error":"Username required"})"},
        {.name = "Content-Length with plus",
         .request = "POST /status HTTP/1.1\r\nHost: " + host + "\r\nX-Launcher-Token: " + token +
                    "\r\nContent-Length: +2\r\n\r\n{}",
         .status = "200 OK",
         .body = ""},
        {.name = "chunked",
         .request = post_with("/status", "Transfer-Encoding: chunked\r\n", "{}"),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "body not JSON",
         .request = post_with("/status", "", "{nope"),
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "garbage",
         .request = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "bad request line",
         .request = "GET  / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "HTTP/2 preface",
         .request = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         .status = "400 Bad Request",
         .body = k_invalid},
        {.name = "unknown action",
         .request = post_with("/Status", "", "{}"),
         .status = "400 Bad Request",
         .body = R"({"error":"Unknown launcher action"})"},
        {.name = "action with a query",
         .request = post_with("/status?x", "", "{}"),
         .status = "400 Bad Request",
         .body = R"({"error":"Unknown launcher action"})"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure below. The checks are EXPECTs, so one failing case does
        // not hide the rest.
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(launcher_->port(), c.request);
        EXPECT_EQ(status_line(answer), std::string("HTTP/1.1 ") + c.status);
        // Cases without a body are about acceptance alone. A "/status" reply, for instance,
        // contains the backend's address, which changes from run to run.
        if (!c.body.empty()) {
            EXPECT_EQ(answer, expected_answer(c.status, "application/json", c.body));
        }
    }
}

TEST_F(LoopbackProtocol, FailedActionBecomesTheNotice) {
    // The launcher is shared, so the notice may already hold a message from an earlier test. The
    // check below therefore compares with this value and not with an empty string.
    const std::string before = notice();
    // A body that cannot be read never reaches the state.
    EXPECT_EQ(status_line(post("/login", "{\"username\":")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(notice(), before);
    // One that can is the dispatcher's business, and its message stays on show.
    const std::string answer = post("/login", R"({"password":"pw"})");
    // Valid JSON without a username gets past the body check, so the message is the action's own
    // and not the general refusal.
    EXPECT_EQ(answer, expected_answer("400 Bad Request", "application/json",
                                      R"({"error":"Username required"})"));
    EXPECT_EQ(notice(), "Username required");
}

TEST_F(LoopbackProtocol, StatusReplyAndEmptyProgress) {
    // An empty body is accepted here. The notice is empty even when "/status" is still showing a
    // message, such as the one the previous test leaves behind when the tests run in order.
    EXPECT_EQ(post("/progress", ""),
              expected_answer("200 OK", "application/json", R"({"notice":""})"));
    const auto status = nlohmann::json::parse(body_of(post("/status")));
    // nlohmann::json keeps object keys sorted, so comparing the dumps ignores the order in which
    // they were sent but catches a missing or additional key. The notice is copied from the reply
    // because earlier tests influence it; it only has to be there. An account left signed in by
    // another test would fail this check.
    EXPECT_EQ(status.dump(), nlohmann::json({{"backend", service_->base_url()},
                                             {"mode", "Online play"},
                                             {"notice", status.at("notice")},
                                             {"pilot", ""},
                                             {"running", false},
                                             {"signed_in", false}})
                                 .dump());
}

// Host and token are correct, so the line endings are the only thing wrong with the request.
// Half-closing tells the server that nothing more will come while this side can still read the
// answer.
TEST_F(LoopbackProtocol, HeadEndsOnlyWithCrLfCrLf) {
    // Bare line feeds never end a head: the read fails when the client stops sending.
    const std::string answer =
        raw_exchange(launcher_->port(),
                     "POST /status HTTP/1.1\nHost: " + launcher_->host() +
                         "\nX-Launcher-Token: " + launcher_->token() + "\n\n",
                     /*half_close=*/true);
    EXPECT_EQ(answer, expected_answer("400 Bad Request", "application/json", k_invalid));
}

// A client that sends nothing is answered after 3 s, and slow clients get 10 s without holding a
// thread: the server's limits are proven with short ones in tests/unit/loopback_server_limits_test.cpp.

TEST_F(LoopbackProtocol, ProgressAnswersWhileAnActionHoldsTheState) {
    // The login is held for 1500 ms inside the service call, which gives the test a known period
    // in which the state is taken.
    service_->answer("/v1/auth/login",
                     {200,
                      R"({"session_token":"t","social":{"me":{"registered":true}}})",
                      "application/json",
                      {},
                      1500ms});
    // Runs on its own thread because the post blocks until the login is answered, and the requests
    // below must be sent meanwhile.
    auto slow_login = std::async(std::launch::async, [] {
        return post("/login", R"({"password":"pw","username":"vesna"})");
    });
    // Give the login time to take the state lock.
    while (service_->requests().empty()) std::this_thread::sleep_for(5ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(post("/progress", "")), "HTTP/1.1 200 OK");
    // The bound lies below the 1500 ms hold, so an answer that had waited for the login from its
    // start would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    // Still pending, so the progress answer really came during the login and not after it.
    EXPECT_EQ(slow_login.wait_for(0ms), std::future_status::timeout);
    // A status request waits for the login and then sees its outcome.
    const std::string status = body_of(post("/status"));
    // The reply already shows the account, so this request was handled after the login had
    // finished with the state, not beside it.
    EXPECT_NE(status.find(R"("signed_in":true)"), std::string::npos) << status;
    const std::string login = slow_login.get();
    EXPECT_EQ(status_line(login), "HTTP/1.1 200 OK") << login;
    service_->answer("/v1/auth/logout", {200, "{}", "application/json", {}, 0ms});
    // Puts the shared launcher back to signed out, which StatusReplyAndEmptyProgress expects if
    // the tests run in another order or are repeated.
    EXPECT_EQ(status_line(post("/logout")), "HTTP/1.1 200 OK");
}

TEST_F(LoopbackProtocol, SurvivesHostileClientsAndServesTheNextRequest) {
    // Threads let the bad clients overlap. Their answers are thrown away; what counts is that the
    // launcher still serves the requests further down.
    std::vector<std::thread> clients;
    // Garbage, half-closed sockets, over-long heads, a slow drip.
    clients.emplace_back([] { raw_exchange(launcher_->port(), std::string(40000, 'A')); });
    clients.emplace_back(
        [] { raw_exchange(launcher_->port(), "POST /status HTTP/1.1\r\n", true); });
    clients.emplace_back([] { raw_exchange(launcher_->port(), std::string(5000, '\0'), true); });
    clients.emplace_back([] {
        // Each header is 31010 bytes. Two of them and the 23-byte request line make 62043 bytes,
        // with no blank line to end the head.
        const std::string header = "X-Long: " + std::string(31000, 'x') + "\r\n";
        raw_exchange(launcher_->port(), "POST /status HTTP/1.1\r\n" + header + header);
    });
    // Joining is required before the vector goes away, since destroying a joinable thread
    // terminates the program.
    for (auto& client : clients) client.join();
    // Many idle connections at once.
    std::vector<UniqueFd> idle;
    // A connection that fails is skipped, so the test does not depend on reaching 500. Moving the
    // descriptor into the vector keeps it open past this iteration.
    for (int i = 0; i < 500; ++i) {
        if (UniqueFd fd = testing::connect_loopback(launcher_->port()))
            idle.push_back(std::move(fd));
    }
    // Asked once while the idle connections are open and once more after they have all been closed
    // together, since either situation could stall the server.
    EXPECT_EQ(status_line(post("/status")), "HTTP/1.1 200 OK");
    idle.clear();
    EXPECT_EQ(status_line(post("/status")), "HTTP/1.1 200 OK");
}

// How many descriptors the process has open.
std::size_t descriptors_of(pid_t pid) {
    std::error_code gone;
    std::size_t count = 0;
    // The error_code forms are used throughout because the process may end during the scan; plain
    // ++ would throw. On an error the loop stops and the count so far is returned, 0 if the folder
    // could not be opened.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone), end;
         !gone && it != end; it.increment(gone))
        ++count;
    return count;
}

// Uses a launcher of its own, because the lowered limit stays with the process and would spoil
// other tests.
TEST(LoopbackRun, OutOfDescriptorsItWaitsAndServesAgainOnceSomeClose) {
    FakeAccountService service;
    RunningLauncher launcher({"--backend", service.base_url()});
    ASSERT_TRUE(launcher.started());
    // Settled: it has served a request and holds what it holds when idle.
    ASSERT_EQ(
        status_line(post_action(launcher.port(), launcher.host(), launcher.token(), "/status")),
        "HTTP/1.1 200 OK");
    // A few descriptors beyond those it holds, soft and hard, so it cannot raise its own limit.
    const rlim_t limit = descriptors_of(launcher.pid()) + 4;
    const rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(launcher.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    std::vector<UniqueFd> idle;
    for (int i = 0; i < 32; ++i) {
        if (UniqueFd fd = testing::connect_loopback(launcher.port())) idle.push_back(std::move(fd));
    }
    // Connecting succeeds even for clients the launcher cannot accept, because the kernel
    // completes connections into the listen queue by itself. 32 is far more than the four spare
    // descriptors, so the rest stay queued.
    ASSERT_EQ(idle.size(), 32u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Accepting happens in the other process at its own pace, so the count is polled until it
    // reaches the limit, for 5 s at most.
    while (descriptors_of(launcher.pid()) < limit && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(descriptors_of(launcher.pid()), limit) << "the launcher never ran out";

    // Queued behind the idle ones; answered once they have gone.
    auto answer = std::async(std::launch::async, [&] {
        // On its own thread, because this call blocks until the launcher has a descriptor free to
        // accept it.
        return post_action(launcher.port(), launcher.host(), launcher.token(), "/status");
    });
    // The wait is short on purpose: silent clients are answered after 3 s, and that alone would
    // free descriptors.
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    idle.clear();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status_line(answer.get()), "HTTP/1.1 200 OK");
    // A zero wait only asks whether the process has ended; no value means it is still running.
    EXPECT_FALSE(launcher.wait_for_exit(0s).has_value()) << "it kept running";
}

// The launcher's thread count, from /proc.
int threads_of(pid_t pid) {
    const std::string status = testing::read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Everything one connection receives until the launcher closes it, or until the deadline.
std::string answer_on(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again even if nothing
        // arrives. An interrupted poll also just goes round once more.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

TEST(LoopbackRun, PageAndProgressAnswerWhileManyActionsWaitForTheState) {
    FakeAccountService service;
    service.answer_sign_in("/v1/auth/login", "tok-1", "Vesna");
    // The session check holds "/play", and so the state, for 8 s; then "/play" fails.
    constexpr auto k_play_hold = 8000ms;
    service.answer("/v1/hangar", {.status = 503,
                                  .body = R"({"error":"busy"})",
                                  .content_type = "application/json",
                                  .headers = {},
                                  .delay = k_play_hold});
    RunningLauncher launcher({"--backend", service.base_url()});
    ASSERT_TRUE(launcher.started());
    // Takes the token as a parameter so that one of the probes can send a wrong one.
    const auto post = [&](const std::string& path, const std::string& token) {
        return post_action(launcher.port(), launcher.host(), token, path);
    };
    ASSERT_EQ(status_line(post_action(launcher.port(), launcher.host(), launcher.token(), "/login",
                                      R"({"password":"pw","username":"vesna"})")),
              "HTTP/1.1 200 OK");
    const int threads_before = threads_of(launcher.pid());

    auto play = std::async(std::launch::async, [&] { return post("/play", launcher.token()); });
    const auto play_started = std::chrono::steady_clock::now();
    // The login was the first request to the service, so the second is the session check, and from
    // then on "/play" holds the state. The loop also ends if "/play" returns early, so it cannot
    // hang; the assertion below then reports it.
    while (service.requests().size() < 2 && play.wait_for(5ms) == std::future_status::timeout) {
    }
    ASSERT_EQ(service.requests().size(), 2u) << "the session check never came";

    // More actions than there are worker threads, all waiting for the state.
    std::vector<UniqueFd> waiting;
    const std::string status_request = "POST /status HTTP/1.1\r\nHost: " + launcher.host() +
                                       "\r\nX-Launcher-Token: " + launcher.token() +
                                       "\r\nContent-Length: 2\r\n\r\n{}";
    // With 64 workers at most and one busy with "/play", 63 are left for these 70 requests, so at
    // least 7 find no free worker. The requests are only sent here, not read, which lets one
    // thread keep all of them pending.
    for (int i = 0; i < 70; ++i) {
        UniqueFd fd = testing::connect_loopback(launcher.port());
        ASSERT_TRUE(fd);
        ASSERT_TRUE(testing::send_all(fd.get(), status_request));
        waiting.push_back(std::move(fd));
    }
    // The workers are taken: one by "/play", the rest by actions waiting behind it (at most 64
    // worker threads; a few threads of the launcher's own may come and go meanwhile).
    while (threads_of(launcher.pid()) < threads_before + 50 &&
           play.wait_for(10ms) == std::future_status::timeout) {
    }
    ASSERT_EQ(play.wait_for(0ms), std::future_status::timeout) << "the workers never filled up";

    // Until 5 s into the 8 s of "/play", every answer that needs no state comes while "/play"
    // still runs, each within 2 s: far below what waiting for the state would take, yet never
    // tight on a loaded machine.
    struct Probe {
        const char* name;
        // A function, so that the request goes out when the loop calls it and can be timed there,
        // not when the table is built.
        std::function<std::string()> ask;
        const char* status;
    };
    // Three requests that must be answered without the state. The last one asks for "/status",
    // which does need it, but with a wrong token, so the refusal has to come before any waiting.
    const Probe probes[] = {
        {"progress", [&] { return post("/progress", launcher.token()); }, "HTTP/1.1 200 OK"},
        {"page",
         [&] {
             return raw_exchange(launcher.port(), "GET " + launcher.page_path() +
                                                      " HTTP/1.1\r\nHost: " + launcher.host() +
                                                      "\r\n\r\n");
         },
         "HTTP/1.1 200 OK"},
        {"bad token", [&] { return post("/status", std::string(64, '0')); },
         "HTTP/1.1 403 Forbidden"},
    };
    constexpr auto k_prompt = 2000ms;
    auto slowest = std::chrono::steady_clock::duration::zero();
    int answered = 0;
    // No new round starts after 5 s, which leaves 3 s of the hold for the last one to finish in.
    while (std::chrono::steady_clock::now() - play_started < 5000ms) {
        for (const auto& probe : probes) {
            SCOPED_TRACE(probe.name);
            const auto asked = std::chrono::steady_clock::now();
            const std::string answer = probe.ask();
            const auto took = std::chrono::steady_clock::now() - asked;
            // Checked after the answer is in: had "/play" ended by then, the state would have been
            // free and the measured time would prove nothing.
            ASSERT_EQ(play.wait_for(0ms), std::future_status::timeout)
                << "answered only after \"/play\" ended";
            EXPECT_EQ(status_line(answer), probe.status);
            EXPECT_LT(took, k_prompt);
            slowest = std::max(slowest, took);
            ++answered;
        }
        std::this_thread::sleep_for(100ms);
    }
    // At least one full round of the three probes. If the setup above had used up the 5 s, the
    // loop would not have run, and this line makes that a failure instead of an empty success.
    EXPECT_GE(answered, 3);
    std::cout << "slowest of " << answered << " answers while \"/play\" ran: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";

    ASSERT_EQ(play.wait_for(20s), std::future_status::ready);
    // The service's 503 makes "/play" fail, so no game is started and the "/close" at the end is
    // not refused because of one.
    EXPECT_EQ(status_line(play.get()), "HTTP/1.1 400 Bad Request");
    // Then every waiting action has its answer, none dropped.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int statuses = 0;
    // The sockets are read one after another under one common deadline. Answers that come out of
    // turn wait in their socket's buffer, so the order in which the launcher finishes them does
    // not matter.
    for (const auto& fd : waiting) {
        if (status_line(answer_on(fd.get(), deadline)) == "HTTP/1.1 200 OK") ++statuses;
    }
    EXPECT_EQ(statuses, 70);

    ASSERT_EQ(status_line(post("/close", launcher.token())), "HTTP/1.1 200 OK");
    const auto ended = launcher.wait_for_exit(5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 0);
}

TEST(LoopbackRun, EachRunHasItsOwnToken) {
    FakeAccountService service;
    RunningLauncher first({"--backend", service.base_url()});
    RunningLauncher second({"--backend", service.base_url()});
    // Both launchers run at the same time, which is what makes the port comparison meaningful: two
    // listeners on the same address cannot share a port by default.
    ASSERT_TRUE(first.started() && second.started());
    EXPECT_NE(first.token(), second.token());
    EXPECT_NE(first.port(), second.port());
}

// The times the launcher's serving thread (its main thread) went to sleep and woke again.
long wake_ups_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
}

TEST(LoopbackRun, IdleItWakesAboutOnceASecond) {
    FakeAccountService service;
    RunningLauncher launcher({"--backend", service.base_url()});
    ASSERT_TRUE(launcher.started());
    // One action first: its wake-up must not leave the server polling faster.
    EXPECT_EQ(status_line(post_action(launcher.port(), launcher.host(), launcher.token(),
                                      "/status")),
              "HTTP/1.1 200 OK");
    const long before = wake_ups_of(launcher.pid());
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(3s);
    const long woke = wake_ups_of(launcher.pid()) - before;
    // One wake-up a second gives about 3, and 6 leaves room for a few stray ones. A loop still
    // waking every 30 ms would reach about 100.
    EXPECT_LE(woke, 6) << "wake-ups in 3 idle seconds";
}

TEST(LoopbackRun, CloseEndsTheRunQuickly) {
    FakeAccountService service;
    RunningLauncher launcher({"--backend", service.base_url()});
    ASSERT_TRUE(launcher.started());
    const std::string answer =
        post_action(launcher.port(), launcher.host(), launcher.token(), "/close");
    // Timing starts when the answer has arrived, so it covers only the shutdown and not the
    // request.
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // The wait allows far more than the 1000 ms checked below, so a slow exit is reported as slow
    // and not as a launcher that never ended.
    const auto status = launcher.wait_for_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    // The accept loop looks at the close flag at least every 30 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1000ms);
    // Closing must not print anything beyond the output already read from the launcher.
    EXPECT_EQ(launcher.rest_of_output(), "");
}

}  // namespace
}  // namespace quarrydon
