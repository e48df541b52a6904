// The HTTP(S) client against servers on 127.0.0.1 that each test starts: what a server receives,
// what the caller gets back, the limits, and which roots a TLS connection trusts.
#include "platform/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/canned_http_server.hpp"
#include "support/free_port.hpp"
#include "support/loopback_listener.hpp"
#include "support/release_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using quarrydon::testing::CannedHttpServer;
using quarrydon::testing::LoopbackListener;
using quarrydon::testing::ScopedEnv;
using quarrydon::testing::TempDir;
using quarrydon::testing::TestCertificates;

// n bytes that use every byte value, NUL, CR and LF included.
std::string pattern_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // The factor 7 is odd, so any 256 bytes in a row starting at a multiple of 256 hold each value
    // once. Adding i / 256 shifts every following block by one: byte 0 is 0, byte 256 is (1792 +
    // 1) % 256 = 1. A lost, doubled or swapped 256-byte block within 64 KiB therefore changes the
    // content, not just the length.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What a server received for one request.
struct Received {
    std::string method;
    std::string path;
    std::string body;
    // A multimap whose lookup ignores case, so a header that was sent twice shows up as count 2
    // instead of being merged.
    httplib::Headers headers;
    int client_port = 0;  // one per connection
};

// An httplib server (plain or TLS) on 127.0.0.1 that records every request and answers by path:
//   /status/<n>   that status, body "status <n>"
//   /old          302 to /new, with a page saying so
//   /bytes/<n>    n pattern bytes with a Content-Length
//   /chunked/<n>  the same, chunked, without a length
//   anything else 200 "hello" with "X-Reply: yes"
class RecordingServer {
public:
    // The order of the steps matters: the handlers are registered and the port is bound before the
    // thread starts, so port_ is final and every route exists by the time the first request can
    // arrive. The caller may pass an SSLServer with the scheme "https"; the routes are the same
    // for both.
    explicit RecordingServer(
        std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
        std::string scheme = "http")
        : server_(std::move(server)), scheme_(std::move(scheme)) {
        // This runs on httplib's worker threads, several at once if clients overlap. The request
        // is recorded before it is answered, so a test that holds a response finds its request in
        // received().
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            {
                // The lock covers the recording alone; building the answer touches no shared state
                // and may run in parallel.
                std::lock_guard lock(mutex_);
                received_.push_back(
                    {request.method, request.path, request.body, request.headers,
                     request.remote_port});
            }
            answer(request.path, response);
        };
        server_->Get(".*", handle);  // also serves HEAD
        server_->Post(".*", handle);
        port_ = server_->bind_to_any_port("127.0.0.1");
        // A constructor cannot use ASSERT_*, which returns from the function with a value
        // expression, so the failure is added by hand. Returning here leaves thread_ without a
        // thread, which the destructor allows for.
        if (port_ <= 0) {
            ADD_FAILURE() << "the test server cannot listen on 127.0.0.1";
            return;
        }
        // listen_after_bind() blocks until stop() is called, hence a thread of its own.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only stops a server that is already running.
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~RecordingServer() {
        // stop() makes listen_after_bind() return, and the join must come before the members go:
        // the handlers still use mutex_ and received_, and destroying a thread that is still
        // joinable terminates the program.
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    // The handlers and the thread hold this object's address, so a copy would leave them pointing
    // at the original.
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_) +
               std::string(path);
    }
    // Returns a copy, so the caller can look through it without the lock while further requests
    // come in. The entries are in the order in which the handlers recorded them.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // Static, because it needs nothing from the object and so no lock. The number after the prefix
    // is cut off by the prefix's length: "/status/404" without its first 8 characters is "404",
    // "/bytes/1000" without 7 is "1000".
    static void answer(const std::string& path, httplib::Response& response) {
        if (path.starts_with("/status/")) {
            response.status = std::stoi(path.substr(8));
            response.set_content("status " + path.substr(8), "text/plain");
        } else if (path == "/old") {
            response.status = 302;
            // The target is relative on purpose: the redirect test expects this raw value in the
            // header and the resolved address in redirect_url.
            response.set_header("Location", "/new");
            response.set_content("<html><body><a href=\"/new\">moved</a></body></html>",
                                 "text/html");
        } else if (path.starts_with("/bytes/")) {
            response.set_content(pattern_bytes(std::stoul(path.substr(7))),
                                 "application/octet-stream");
        } else if (path.starts_with("/chunked/")) {
            // httplib calls the provider after this function has returned, so the body must
            // outlive it. The shared pointer is copied into the lambda and keeps the bytes alive
            // for as long as the provider exists.
            auto body = std::make_shared<std::string>(pattern_bytes(std::stoul(path.substr(9))));
            response.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    // The offset is how much has been written so far, so each call sends the next
                    // 4096 bytes or what is left. With 1000 bytes the first call writes all of
                    // them and 0 + 1000 == 1000 ends the body; with 0 bytes nothing is written and
                    // the body ends at once.
                    const std::size_t length = std::min<std::size_t>(4096, body->size() - offset);
                    if (length > 0) sink.write(body->data() + offset, length);
                    if (offset + length == body->size()) sink.done();
                    return true;
                });
        } else {
            response.set_header("X-Reply", "yes");
            response.set_content("hello", "text/plain");
        }
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    // Written in the constructor before the thread starts and only read afterwards, so it needs no
    // lock. It stays 0 or below if binding failed.
    int port_ = 0;
    std::thread thread_;
    // Guards received_, which worker threads append to while the test reads it; mutable so that
    // the const received() can lock it.
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

HttpClient make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    // EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT_* cannot be used in a function that
    // returns a value. The streamed text is evaluated only when the check fails, so error() is not
    // asked of a client that was created.
    EXPECT_TRUE(client) << client.error().message;
    return std::move(client).value();
}

// The body is absent rather than empty. The difference counts: a HEAD request with an empty string
// as its body is among those the client has to refuse.
HttpRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

class HttpClientTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so the record of requests starts empty. The
    // server is declared before the client and is therefore destroyed after it.
    RecordingServer server_;
    HttpClient client_ = make_client();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
    // Two MiB, 2,097,152 bytes, is past that threshold. The row's all_seen has no "expect", so the
    // test fails if the client lets the header that asks for permission go out.
    const std::string binary =
        pattern_bytes(std::size_t{2} << 20);  // libcurl asks to continue above 1 MiB
    struct Case {
        std::string_view name;
        HttpRequest request;
        std::string body_seen;
        HttpHeaders headers_seen;        // with exactly these values
        std::set<std::string> all_seen;  // every header name the server got, in lower case
    };
    // The all_seen sets pin what may be added on the way: "accept" is tolerated even where the
    // caller gave none, while a "user-agent" would fail the row. The 14 is the length of
    // {"name":"ada"}. In the last row a "content-type" would fail, although libcurl by default
    // labels a POST as a form.
    const Case cases[] = {
        {.name = "GET with the caller's headers",
         .request = {.method = "GET",
                     .url = server_.url("/plain"),
                     .headers = {{"Accept", "application/json"}, {"X-Launcher-Token", "tok en"}},
                     .body = std::nullopt},
         .body_seen = "",
         .headers_seen = {{"Accept", "application/json"}, {"X-Launcher-Token", "tok en"}},
         .all_seen = {"host", "accept", "x-launcher-token"}},
        {.name = "POST of JSON",
         .request = {.method = "POST",
                     .url = server_.url("/plain"),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"name":"ada"})"},
         .body_seen = R"({"name":"ada"})",
         .headers_seen = {{"Content-Type", "application/json"}, {"Content-Length", "14"}},
         .all_seen = {"host", "accept", "content-type", "content-length"}},
        {.name = "POST of a large binary body",
         .request = {.method = "POST",
                     .url = server_.url("/plain"),
                     .headers = {{"Content-Type", "application/octet-stream"}},
                     .body = binary},
         .body_seen = binary,
         .headers_seen = {{"Content-Type", "application/octet-stream"},
                          {"Content-Length", std::to_string(binary.size())}},
         .all_seen = {"host", "accept", "content-type", "content-length"}},
        {.name = "POST without a body or a type",
         .request =
             {.method = "POST", .url = server_.url("/plain"), .headers = {}, .body = std::nullopt},
         .body_seen = "",
         .headers_seen = {{"Content-Length", "0"}},
         .all_seen = {"host", "accept", "content-length"}},
    };
    // The server keeps its record across the rows, so after the n-th row it must hold exactly n
    // requests; a request that was sent twice would break the count.
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client_.send(c.request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);

        const auto received = server_.received();
        ASSERT_EQ(received.size(), ++count);
        // The rows are sent one after the other, so the last entry belongs to this row. The size
        // check before it makes sure there is one.
        const Received& seen = received.back();
        EXPECT_EQ(seen.method, c.request.method);
        EXPECT_EQ(seen.path, "/plain");
        EXPECT_EQ(seen.body.size(), c.body_seen.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two MiB of binary data;
        // the size check before it reports the useful number.
        EXPECT_TRUE(seen.body == c.body_seen);
        for (const auto& [name, value] : c.headers_seen) {
            // ASSERT, because the next line dereferences the result of find(). Requiring exactly
            // one also catches a caller's header that is sent beside a default of the same name.
            ASSERT_EQ(seen.headers.count(name), 1u) << name;
            EXPECT_EQ(seen.headers.find(name)->second, value) << name;
        }
        std::set<std::string> names;
        for (const auto& header : seen.headers) {
            // httplib files the connection's addresses among the headers.
            const std::string name = lower(header.first);
            if (!name.starts_with("remote_") && !name.starts_with("local_")) names.insert(name);
        }
        EXPECT_EQ(names, c.all_seen);
    }
}

TEST(HttpClientHeaders, SendsAnEmptyValueAsAnEmptyHeader) {
    // libcurl reads "Name:" as "drop this header"; the header must still go out. httplib drops
    // empty headers when it parses, so the raw head is what shows it.
    CannedHttpServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    auto response = make_client().send({"GET",
                                        "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                        {{"X-Empty", ""}},
                                        std::nullopt});
    ASSERT_TRUE(response) << response.error().message;
    const auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    // The line breaks on both sides pin the whole header line: the name starts a line, and nothing
    // follows the colon, not even a space. A request line always comes first, so the leading break
    // is there even if this is the first header.
    EXPECT_NE(heads[0].find("\r\nX-Empty:\r\n"), std::string::npos) << heads[0];
}

TEST_F(HttpClientTest, AnyAnswerIsASuccessWithItsStatusHeadersAndBody) {
    struct Case {
        std::string method;
        std::string path;
        long status;
        std::string body;
        // nullopt means that the header must be missing, which is not the same as present and
        // empty.
        std::optional<std::string_view> reply_header;
    };
    const Case cases[] = {
        {.method = "GET", .path = "/plain", .status = 200, .body = "hello", .reply_header = "yes"},
        {.method = "GET",
         .path = "/status/404",
         .status = 404,
         .body = "status 404",
         .reply_header = std::nullopt},
        {.method = "POST",
         .path = "/status/500",
         .status = 500,
         .body = "status 500",
         .reply_header = std::nullopt},
        {.method = "HEAD", .path = "/plain", .status = 200, .body = "", .reply_header = "yes"},
    };
    // An HTTP error status is still an answer, so send() succeeds for 404 and 500 alike. For HEAD
    // the body must come back empty without the client waiting for the five bytes of "hello" that
    // a GET would bring.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto response = client_.send({c.method, server_.url(c.path), {}, std::nullopt});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        // The odd spelling checks that looking a header up ignores case; the server sends it as
        // "X-Reply".
        EXPECT_EQ(response->header("x-REPLY"), c.reply_header);
        EXPECT_EQ(response->redirect_url, "");
    }
}

TEST_F(HttpClientTest, ReturnsARedirectInsteadOfFollowingIt) {
    auto response = client_.send(get(server_.url("/old")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), "/new");
    // The header keeps the server's relative "/new", while redirect_url holds it resolved against
    // the address that was requested.
    EXPECT_EQ(response->redirect_url, server_.url("/new"));
    EXPECT_NE(response->body.find("moved"), std::string::npos);  // read like any other body
    const auto received = server_.received();
    // A client that followed the redirect would have left a second request, for "/new", in the
    // record.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/old");
}

// A redirect whose page the caller does not want comes back at once with its target resolved; the
// page is not waited for, here longer than the client's whole time limit.
TEST(HttpClientRedirects, AnUnwantedPageIsNotWaitedFor) {
    // The head is passed with its own size as the piece length and a pause of 5 s, so it arrives
    // whole and the 100 spaces of the page follow only after the pause. With a total limit of 3 s,
    // a client that waits for the page fails instead of returning the 302.
    const std::string head =
        "HTTP/1.1 302 Found\r\nLocation: next?a=1\r\nContent-Type: text/html\r\n"
        "Content-Length: 100\r\nConnection: close\r\n\r\n";
    CannedHttpServer server(head + std::string(100, ' '), head.size(), 5s);
    HttpClientOptions options;
    options.total_limit = 3s;
    const auto client = make_client(options);
    std::string body;
    HttpStream stream;
    // Integer division leaves the first digit of the status: 302 / 100 is 3, so the page is
    // declined, while 200 / 100 is 2 and would be read.
    stream.wants_body = [](long status, const HttpHeaders&) { return status / 100 != 3; };
    stream.sink = [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto response = client.send(get(base + "/dir/old"), stream);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    // A relative target replaces the last segment of the requested path, so "next?a=1" seen from
    // "/dir/old" becomes "/dir/next?a=1", with its query kept.
    EXPECT_EQ(response->redirect_url, base + "/dir/next?a=1");
    EXPECT_EQ(body, "");
}

TEST(HttpClientHeaders, KeepsOnlyTheFinalAnswersHeadersTrimmed) {
    // An interim answer with headers of its own, then the real one with untidy spacing and a folded
    // value.
    CannedHttpServer server(
        "HTTP/1.1 103 Early Hints\r\n"
        "Link: </style.css>; rel=preload\r\n"
        "X-Phase: early\r\n"
        "\r\n"
        "HTTP/1.1 200 OK\r\n"
        "Content-Length: 2\r\n"
        "X-Phase: \t final \t\r\n"
        "X-Folded: first\r\n"
        " second\r\n"
        "x-empty:\r\n"
        "Connection: close\r\n"
        "\r\n"
        "ok");
    auto response =
        make_client().send(get("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    // The interim answer's Link and its "X-Phase: early" must be gone. Of the rest, spaces and
    // tabs around a value are dropped, the folded line is joined with one space, the empty header
    // is kept, and names stay as the server spelled them, "x-empty" in lower case.
    const HttpHeaders expected = {
        {"Content-Length", "2"}, {"X-Phase", "final"},    {"X-Folded", "first second"},
        {"x-empty", ""},         {"Connection", "close"},
    };
    EXPECT_EQ(response->headers, expected);
}

TEST(HttpClientLimits, TotalLimitEndsARequestThatGetsNoAnswer) {
    // The listener never accepts: the connection completes and the request is sent, but no answer
    // ever comes.
    LoopbackListener silent;
    const auto client = make_client(
        {.total_limit = 300ms, .connect_limit = std::nullopt, .ca_bundle_pem = std::nullopt});
    const auto started = std::chrono::steady_clock::now();
    auto response = client.send(get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos)
        << response.error().message;
    // The waiting connection proves that the client got as far as connecting, so the time-out is
    // that of the missing answer and not of a failed connect.
    EXPECT_TRUE(silent.has_pending_connection());
    // Far above the 300 ms limit, so that a busy machine does not fail the test, yet low enough to
    // show that some limit ended the wait.
    EXPECT_LT(took, 10s);
}

// With a stall limit and no total limit, a slow body takes as long as it needs; only silence for
// the whole limit ends it, after the head: a body that failed.
TEST(HttpClientLimits, StallLimitEndsSilenceNotASlowBody) {
    quarrydon::testing::ReleaseServer server;
    // Ten bytes, one every 300 ms, take about 3 s. That is longer than the stall limit of 2 s,
    // while no single silence comes near it, so the limit must start again with each byte.
    server.answer("/slow", {.body = "0123456789", .piece = 1, .between_pieces = [](std::size_t) {
                                std::this_thread::sleep_for(300ms);
                            }});
    // Ten bytes are declared but two are sent, so the client has to go on waiting for the rest.
    // The silence of 3.5 s then outlasts the stall limit of 2 s.
    server.answer(
        "/silent",
        {.body = "01", .declared_length = 10, .piece = 1, .between_pieces = [](std::size_t sent) {
             if (sent == 2) std::this_thread::sleep_for(3500ms);
         }});
    const auto client = make_client({.total_limit = std::nullopt,
                                     .connect_limit = std::nullopt,
                                     .ca_bundle_pem = std::nullopt,
                                     .stall_limit = 2s});
    auto slow = client.send(get(server.url("/slow")));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, "0123456789");
    auto silent = client.send(get(server.url("/silent")));
    ASSERT_FALSE(silent);
    // The head had arrived before the silence, which makes this a failed body and not a missing
    // answer.
    EXPECT_EQ(silent.error().kind, FailureKind::body_failed) << silent.error().message;
}

// Below the floor for the whole window a transfer fails as timed out, by how far it came: a head
// that trickles in is no answer, a trickling body is a body that failed. A line twice as fast as
// the floor runs to its end, however long that takes.
TEST(HttpClientLimits, SpeedFloorEndsATrickleNotASlowLine) {
    // The other limits are left unset, so the floor of 1024 bytes a second over 2 s is what has to
    // end the slow transfers below.
    const auto client = make_client({.total_limit = std::nullopt,
                                     .connect_limit = std::nullopt,
                                     .ca_bundle_pem = std::nullopt,
                                     .stall_limit = std::nullopt,
                                     .speed_floor = SpeedFloor{1024, 2s}});
    // Two bytes a second: the whole reply would take about half a minute.
    CannedHttpServer trickling_head(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 2, 1s);
    auto head = client.send(get("http://127.0.0.1:" + std::to_string(trickling_head.port()) + "/"));
    ASSERT_FALSE(head);
    // At two bytes a second about 4 bytes arrive within the window, far from the 2048 that the
    // floor asks for. The head is still incomplete by then, so the request counts as unanswered.
    EXPECT_EQ(head.error().kind, FailureKind::no_answer);
    EXPECT_NE(head.error().message.find("too slow"), std::string::npos) << head.error().message;

    quarrydon::testing::ReleaseServer server;
    // The head goes out normally and then 2 bytes a second follow. All 60 would take about 30 s,
    // so the floor is broken long before the body is complete.
    server.answer("/trickle",
                  {.body = std::string(60, 'x'), .piece = 2, .between_pieces = [](std::size_t) {
                       std::this_thread::sleep_for(1s);
                   }});
    // 2 KiB/s for 6 s, three times the window.
    const std::string slow_body = pattern_bytes(12 * 1024);
    // 512 bytes every 250 ms make 2048 a second, and 12,288 bytes need 24 such pieces. The margin
    // of two over the floor leaves room for pauses that run a little long.
    server.answer("/slow", {.body = slow_body, .piece = 512, .between_pieces = [](std::size_t) {
                                std::this_thread::sleep_for(250ms);
                            }});
    // The slow line first: the server answers one connection at a time, and goes on trickling
    // for a while after the client has given up.
    auto slow = client.send(get(server.url("/slow")));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->body, slow_body);
    auto trickle = client.send(get(server.url("/trickle")));
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error().kind, FailureKind::body_failed);
    EXPECT_NE(trickle.error().message.find("too slow"), std::string::npos)
        << trickle.error().message;
}

// An abort ends a request that has no limit left to end it: one raised before the request sends
// nothing at all; one raised while it waits ends it, before the head and in the middle of a body,
// although nothing arrives.
TEST(HttpClientLimits, AbortEndsARequestEvenWhileNothingArrives) {
    // Frees the "/stalled" handler from its loop. It is declared before the server, whose handler
    // holds it by reference, so it outlives the server.
    std::atomic<bool> released{false};
    LoopbackListener silent;  // never accepts: no answer ever comes
    quarrydon::testing::ReleaseServer server;
    server.answer("/stalled",
                  {.body = "0123456789", .piece = 2, .between_pieces = [&](std::size_t sent) {
                       while (sent == 2 && !released) std::this_thread::sleep_for(10ms);
                   }});
    // The client keeps this address and reads the flag during its requests, so one client can be
    // aborted, used again and aborted once more. It starts raised for the request that must not
    // even connect, and is declared before the client so that it outlives it.
    std::atomic<bool> abort{true};
    const auto client = make_client({.total_limit = std::nullopt,
                                     .connect_limit = std::nullopt,
                                     .ca_bundle_pem = std::nullopt,
                                     // only so that a client that ignores the abort fails
                                     .stall_limit = 30s,
                                     .abort = &abort});
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto early = client.send(get(silent_url));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, FailureKind::no_answer);
    // The listener would show even a connection on which nothing was sent, so the client must
    // check the flag before it connects.
    EXPECT_FALSE(silent.has_pending_connection());

    struct Case {
        std::string url;
        FailureKind kind;
    };
    for (const Case& c : {Case{silent_url, FailureKind::no_answer},
                          Case{server.url("/stalled"), FailureKind::body_failed}}) {
        SCOPED_TRACE(c.url);
        // Lowered before the raising thread starts; the other way round, this could overwrite the
        // thread's own signal or leave the request aborted from its beginning.
        abort = false;
        // The delay of 300 ms gives the request time to reach its wait: for a head that does not
        // come, or after the first 2 of 10 body bytes.
        std::thread raise([&] {
            std::this_thread::sleep_for(300ms);
            abort = true;
        });
        const auto started = std::chrono::steady_clock::now();
        auto response = client.send(get(c.url));
        // Joined before any ASSERT can leave the test, because destroying a joinable thread
        // terminates the program.
        raise.join();
        // Below the stall limit of 30 s, so a request that was ended by that limit instead of by
        // the abort fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    }
    // Lets the stalled handler return, so that the server can finish when it is destroyed.
    released = true;
}

TEST(HttpClientErrors, RefusedConnectionSaysWhereItFailed) {
    const int port = quarrydon::testing::unused_loopback_port();
    auto response = make_client().send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(response);
    const std::string& message = response.error().message;
    // The text is checked from both ends because the time the attempt took stands between them and
    // differs from run to run.
    EXPECT_TRUE(message.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port) +
                                    " after "))
        << message;
    EXPECT_TRUE(message.ends_with(": Couldn't connect to server")) << message;
}

TEST_F(HttpClientTest, BodyKeptInMemoryIsBoundedByMaxBody) {
    struct Case {
        std::string_view route;  // "/bytes/" sends a Content-Length first, "/chunked/" does not
        std::size_t size;
        std::size_t max_body;
        bool fits;
    };
    // The bound is inclusive: 1000 bytes fit within 1000 but not within 999, and an empty body
    // fits within 0. Both routes are tried at the boundary because a declared length can be
    // refused early, while a chunked body shows its size only as it arrives. The last row exceeds
    // its bound 16 times over.
    const Case cases[] = {
        {.route = "/bytes/", .size = 1000, .max_body = 1000, .fits = true},
        {.route = "/bytes/", .size = 1000, .max_body = 999, .fits = false},
        {.route = "/chunked/", .size = 1000, .max_body = 1000, .fits = true},
        {.route = "/chunked/", .size = 1000, .max_body = 999, .fits = false},
        {.route = "/bytes/", .size = 0, .max_body = 0, .fits = true},
        {.route = "/bytes/", .size = 1, .max_body = 0, .fits = false},
        {.route = "/bytes/", .size = 1 << 20, .max_body = 1 << 16, .fits = false},
    };
    for (const auto& c : cases) {
        const std::string path = std::string(c.route) + std::to_string(c.size);
        SCOPED_TRACE(path + " within " + std::to_string(c.max_body));
        auto response = client_.send(get(server_.url(path)), c.max_body);
        if (c.fits) {
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body.size(), c.size);
            EXPECT_TRUE(response->body == pattern_bytes(c.size));
        } else {
            // Going over the bound fails the whole request with the same text on both routes; the
            // caller does not get a shortened body.
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().message, "Response body too large");
        }
    }
}

TEST_F(HttpClientTest, SinkReceivesTheBodyInChunks) {
    const std::size_t size = std::size_t{1} << 20;
    for (const std::string path : {"/bytes/", "/chunked/"}) {
        SCOPED_TRACE(path);
        std::string streamed;
        int chunks = 0;
        const HttpBodySink sink = [&](std::string_view chunk) -> Result<void> {
            streamed += chunk;
            ++chunks;
            return {};
        };
        auto response = client_.send(get(server_.url(path + std::to_string(size))), sink);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        // With a sink, the bytes go there and are not kept a second time in the response.
        EXPECT_EQ(response->body, "");
        EXPECT_EQ(streamed.size(), size);
        EXPECT_TRUE(streamed == pattern_bytes(size));
        // More than one call shows that the client passes the data on as it arrives instead of
        // collecting the whole MiB first.
        EXPECT_GT(chunks, 1);
    }
}

TEST_F(HttpClientTest, SinkFailureStopsTheTransferWithItsOwnMessage) {
    int calls = 0;
    const HttpBodySink sink = [&](std::string_view) -> Result<void> {
        ++calls;
        return fail("No space left on device");
    };
    auto response = client_.send(get(server_.url("/bytes/1048576")), sink);
    ASSERT_FALSE(response);
    // The sink's own text must reach the caller, not the general write error that libcurl reports
    // when its callback refuses data.
    EXPECT_EQ(response.error().message, "No space left on device");
    // The test before this one shows that a body of this size comes in several chunks, so a single
    // call means that the sink was left alone after it failed.
    EXPECT_EQ(calls, 1);
}

TEST(HttpClientProtocols, SpeaksOnlyHttpAndHttps) {
    LoopbackListener listener;
    TempDir dir;
    const auto file = dir.path() / "secret.txt";
    std::ofstream(file) << "not for the network client";
    const std::string port = std::to_string(listener.port());
    const std::string urls[] = {
        "ftp://127.0.0.1:" + port + "/file", "file://" + file.string(),
        "gopher://127.0.0.1:" + port + "/",  "dict://127.0.0.1:" + port + "/d:word",
        "telnet://127.0.0.1:" + port,
    };
    // Short, so that a protocol that did get through fails here quickly rather than waiting.
    const auto client = make_client(
        {.total_limit = 2s, .connect_limit = std::nullopt, .ca_bundle_pem = std::nullopt});
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto response = client.send(get(url));
        ASSERT_FALSE(response) << "status " << response->status << ", body " << response->body;
        // The reason is checked too, because a protocol that was allowed could also fail, by
        // running into the time limit against this listener.
        EXPECT_NE(response.error().message.find("not supported"), std::string::npos)
            << response.error().message;
    }
    EXPECT_FALSE(listener.has_pending_connection());
}

TEST_F(HttpClientTest, RefusesRequestsItCannotSendFaithfully) {
    // The address belongs to a running server, so a request that slipped through would bring back
    // an answer and the refusal can only be the client's own.
    const std::string url = server_.url("/plain");
    struct Case {
        std::string_view name;
        HttpRequest request;
    };
    // Methods are compared with their case, and a body that is present but empty still counts as a
    // body. The value with CR LF would reach the server as two headers, X-Note and X-Admin, and a
    // colon or a space in a name would shift where the name ends.
    const Case cases[] = {
        {.name = "another method",
         .request = {.method = "PUT", .url = url, .headers = {}, .body = std::nullopt}},
        {.name = "a lower-case method",
         .request = {.method = "get", .url = url, .headers = {}, .body = std::nullopt}},
        {.name = "a GET with a body",
         .request = {.method = "GET", .url = url, .headers = {}, .body = "payload"}},
        {.name = "a HEAD with a body",
         .request = {.method = "HEAD", .url = url, .headers = {}, .body = ""}},
        {.name = "a value that would start a second header",
         .request = {.method = "GET",
                     .url = url,
                     .headers = {{"X-Note", "a\r\nX-Admin: 1"}},
                     .body = std::nullopt}},
        {.name = "a value with a bare line feed",
         .request =
             {.method = "GET", .url = url, .headers = {{"X-Note", "a\nb"}}, .body = std::nullopt}},
        {.name = "a name with a space",
         .request =
             {.method = "GET", .url = url, .headers = {{"X Note", "a"}}, .body = std::nullopt}},
        {.name = "a name with a colon",
         .request =
             {.method = "GET", .url = url, .headers = {{"X-Note:", "a"}}, .body = std::nullopt}},
        {.name = "an empty name",
         .request = {.method = "GET", .url = url, .headers = {{"", "a"}}, .body = std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client_.send(c.request);
        EXPECT_FALSE(response);
    }
    // Refusing after the fact is not enough: none of these requests may have reached the handlers.
    EXPECT_TRUE(server_.received().empty());
}

TEST_F(HttpClientTest, LoopbackIgnoresProxiesFromTheEnvironment) {
    // Every proxy points at a port that refuses, so a request that goes through one fails.
    const std::string proxy_port = std::to_string(quarrydon::testing::unused_loopback_port());
    // Kept in a vector outside the loop so that the proxy settings hold for all the cases,
    // whatever no_proxy each of them sets.
    std::vector<std::unique_ptr<ScopedEnv>> proxies;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        proxies.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:" + proxy_port));
    // Unset so that a value from the environment of the test run cannot decide a case; each one is
    // then governed by the lower-case variable alone.
    const ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
    struct Case {
        std::string_view host;
        std::optional<std::string> no_proxy;
        bool direct;
    };
    const Case cases[] = {
        {.host = "127.0.0.1", .no_proxy = std::nullopt, .direct = true},
        {.host = "localhost", .no_proxy = std::nullopt, .direct = true},
        {.host = "127.0.0.1",
         .no_proxy = "example.test",
         .direct = true},  // the user's list adds to loopback, it does not replace it
        // 0.0.0.0 reaches this machine too (Linux connects it to 127.0.0.1) but is not on the
        // loopback list: it shows that the proxies are in effect, and that the user's no_proxy
        // still counts.
        {.host = "0.0.0.0", .no_proxy = std::nullopt, .direct = false},
        {.host = "0.0.0.0", .no_proxy = "example.test,0.0.0.0", .direct = true},
        {.host = "0.0.0.0", .no_proxy = "*", .direct = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " with no_proxy " + c.no_proxy.value_or("unset"));
        const ScopedEnv lower_no_proxy("no_proxy", c.no_proxy);
        auto response = client_.send(get(server_.url("/plain", c.host)));
        if (c.direct) {
            EXPECT_TRUE(response) << response.error().message;
        } else {
            ASSERT_FALSE(response);
            // The proxy's port in the message shows that the client tried the proxy. A failure to
            // reach the server itself would name the server's port.
            EXPECT_NE(response.error().message.find("port " + proxy_port), std::string::npos)
                << response.error().message;
        }
    }
}

TEST_F(HttpClientTest, OneClientServesSeveralThreadsAtOnce) {
    constexpr int threads = 8;
    constexpr int requests = 5;
    // One element per thread, and each thread writes to its own, so no lock is needed; they are
    // read after all threads have been joined.
    std::vector<std::string> problems(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes t while the threads are running.
        running.emplace_back([&, t] {
            for (int r = 0; r < requests; ++r) {
                // Each request asks for a size of its own: thread 3 in round 2 asks for 3002
                // bytes. An answer that reached the wrong thread would therefore differ in length.
                const std::size_t size = static_cast<std::size_t>(1000 * t + r);
                auto response = client_.send(get(server_.url("/bytes/" + std::to_string(size))));
                if (!response)
                    problems[static_cast<std::size_t>(t)] += response.error().message + "\n";
                else if (response->body != pattern_bytes(size))
                    problems[static_cast<std::size_t>(t)] +=
                        "wrong body for " + std::to_string(size) + "\n";
            }
        });
    }
    for (auto& thread : running) thread.join();
    for (const auto& problem : problems) EXPECT_EQ(problem, "");
    EXPECT_EQ(server_.received().size(), std::size_t{threads * requests});
}

// The client's end of connections to port: sockets whose peer is 127.0.0.1:port.
std::vector<int> client_sockets_to(int port) {
    std::vector<int> found;
    // Client and server share this process, so the list holds both ends of every connection, along
    // with the listening socket and the descriptor that reads this folder.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // The link's text says what the descriptor is without touching it: the server's threads
        // close their own sockets meanwhile.
        std::error_code unreadable;
        // The error code overload, because a descriptor can be closed between being listed and
        // being read; such an entry is skipped instead of throwing.
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The peer tells the two ends apart: the client's socket has the server's port as its
        // peer, while the server's end has the client's port there and the listening socket has no
        // peer at all. The port is stored in network byte order, hence ntohs.
        if (!unreadable && target.string().starts_with("socket:") &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

TEST_F(HttpClientTest, KeptConnectionsServeOneRequestAtATime) {
    HttpClientOptions options;
    options.keep_connections = true;
    const HttpClient keeping = make_client(options);
    // Three requests of one client at once, each held in its body until all three are: each needs
    // a connection of its own.
    constexpr int k_overlapping = 3;
    std::mutex mutex;
    std::condition_variable all_in;
    int in_transfer = 0;
    // Works as a barrier: the first two transfers sleep in here until the third wakes them, which
    // keeps all three connections busy at the same time. The 30 s bound turns a client that runs
    // its requests one after the other into a failure instead of a hang.
    const HttpBodySink wait_for_all = [&](std::string_view) -> Result<void> {
        std::unique_lock lock(mutex);
        ++in_transfer;
        all_in.notify_all();
        // The count only grows, so a thread that wakes late still finds the condition true.
        if (!all_in.wait_for(lock, 30s, [&] { return in_transfer >= k_overlapping; }))
            return fail("the other requests never came");
        return {};
    };
    std::vector<std::thread> threads;
    std::vector<std::string> failures(k_overlapping);
    for (int i = 0; i < k_overlapping; ++i) {
        threads.emplace_back([&, i] {
            // One chunk each, so each waits once.
            auto response = keeping.send(get(server_.url("/bytes/100")), wait_for_all);
            if (!response) failures[i] = response.error().message;
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    std::set<int> overlapping;
    // The client's port identifies the connection, so three different ports mean that three
    // connections were open.
    for (const auto& request : server_.received()) overlapping.insert(request.client_port);
    EXPECT_EQ(overlapping.size(), static_cast<std::size_t>(k_overlapping));

    // One after the other, later requests keep to one of the connections already open.
    std::set<int> later;
    for (int i = 0; i < 3; ++i) {
        auto response = keeping.send(get(server_.url("/plain")));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, "hello");
        // The requests run in sequence here, so the last entry recorded is the one just answered.
        later.insert(server_.received().back().client_port);
    }
    ASSERT_EQ(later.size(), 1u);
    // One port for all three requests could still be that of a fourth, new connection; being in
    // the earlier set proves that an open one was used again.
    EXPECT_TRUE(overlapping.contains(*later.begin()));
}

TEST_F(HttpClientTest, ConnectionIsNotInheritedByChildProcesses) {
    // Looked at while the transfer runs, when the connection certainly exists.
    std::vector<std::pair<int, bool>> sockets;  // descriptor, close-on-exec
    const HttpBodySink sink = [&](std::string_view) -> Result<void> {
        // The first chunk is enough: the descriptors are collected once, together with their flag,
        // and judged after the transfer.
        if (sockets.empty()) {
            for (const int fd : client_sockets_to(server_.port()))
                sockets.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        }
        return {};
    };
    auto response = client_.send(get(server_.url("/bytes/100000")), sink);
    ASSERT_TRUE(response) << response.error().message;
    // Without this check an empty list would pass the loop below without having tested a single
    // descriptor.
    ASSERT_FALSE(sockets.empty());
    for (const auto& [fd, close_on_exec] : sockets)
        EXPECT_TRUE(close_on_exec) << "descriptor " << fd;
}

// A TLS server with a certificate for 127.0.0.1 from an authority made for this test program.
class HttpClientTlsTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the certificates are made a single time and shared through
    // the static pointers. If making them fails, certificates_ stays null and SetUp() fails each
    // test before it can use them.
    static void SetUpTestSuite() {
        auto made = quarrydon::testing::make_test_certificates("127.0.0.1");
        ASSERT_TRUE(made) << made.error().message;
        certificates_ = new TestCertificates(std::move(*made));
        dir_ = new TempDir();
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete on disk before a server or OpenSSL opens them.
        std::ofstream(dir_->path() / "ca.pem") << certificates_->ca_pem;
        std::ofstream(dir_->path() / "server.pem") << certificates_->server_cert_pem;
        std::ofstream(dir_->path() / "server.key") << certificates_->server_key_pem;
        // A folder laid out the way OpenSSL looks certificates up, holding only the test authority.
        auto hashed = quarrydon::testing::hashed_certificate_name(certificates_->ca_pem);
        ASSERT_TRUE(hashed) << hashed.error().message;
        std::filesystem::create_directory(dir_->path() / "certs");
        // OpenSSL finds a certificate in such a folder by a file name derived from a hash of its
        // subject; under any other name the SSL_CERT_DIR cases would have nothing to find.
        std::ofstream(dir_->path() / "certs" / *hashed) << certificates_->ca_pem;
    }
    static void TearDownTestSuite() {
        delete certificates_;
        delete dir_;
        certificates_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(certificates_, nullptr);
        auto tls = std::make_unique<httplib::SSLServer>((dir_->path() / "server.pem").c_str(),
                                                        (dir_->path() / "server.key").c_str());
        // The constructor of SSLServer does not report a certificate or key that it could not
        // load; is_valid() does. It has to be asked here, before the server is moved into the
        // recording one.
        ASSERT_TRUE(tls->is_valid());
        server_ = std::make_unique<RecordingServer>(std::move(tls), "https");
    }

    static TestCertificates* certificates_;
    static TempDir* dir_;
    std::unique_ptr<RecordingServer> server_;
};

TestCertificates* HttpClientTlsTest::certificates_ = nullptr;
TempDir* HttpClientTlsTest::dir_ = nullptr;

TEST_F(HttpClientTlsTest, TrustsOnlyTheRootsItWasGiven) {
    const std::string ca_file = (dir_->path() / "ca.pem").string();
    const std::string ca_dir = (dir_->path() / "certs").string();
    struct Case {
        std::string_view name;
        bool test_roots;  // the test authority instead of the built-in list
        std::string_view host;
        std::optional<std::string> cert_file;  // SSL_CERT_FILE
        std::optional<std::string> cert_dir;   // SSL_CERT_DIR
        // Without this control, a row with SSL_CERT_FILE or SSL_CERT_DIR could pass because the
        // variable had no effect at all, not because the client ignores it.
        bool openssl_defaults_trust;  // control: OpenSSL's own default paths accept the server
        std::string_view failure;     // empty: the request succeeds
    };
    const Case cases[] = {
        {.name = "the test authority",
         .test_roots = true,
         .host = "127.0.0.1",
         .cert_file = std::nullopt,
         .cert_dir = std::nullopt,
         .openssl_defaults_trust = false,
         .failure = ""},
        {.name = "the test authority, wrong host name",
         .test_roots = true,
         .host = "localhost",
         .cert_file = std::nullopt,
         .cert_dir = std::nullopt,
         .openssl_defaults_trust = false,
         .failure = "no alternative certificate subject name matches target host name 'localhost'"},
        {.name = "the built-in list",
         .test_roots = false,
         .host = "127.0.0.1",
         .cert_file = std::nullopt,
         .cert_dir = std::nullopt,
         .openssl_defaults_trust = false,
         .failure = "SSL certificate problem: unable to get local issuer certificate"},
        {.name = "the built-in list, SSL_CERT_FILE at the test authority",
         .test_roots = false,
         .host = "127.0.0.1",
         .cert_file = ca_file,
         .cert_dir = std::nullopt,
         .openssl_defaults_trust = true,
         .failure = "SSL certificate problem: unable to get local issuer certificate"},
        {.name = "the built-in list, SSL_CERT_DIR at the test authority",
         .test_roots = false,
         .host = "127.0.0.1",
         .cert_file = std::nullopt,
         .cert_dir = ca_dir,
         .openssl_defaults_trust = true,
         .failure = "SSL certificate problem: unable to get local issuer certificate"},
        {.name = "the built-in list, both at the test authority",
         .test_roots = false,
         .host = "127.0.0.1",
         .cert_file = ca_file,
         .cert_dir = ca_dir,
         .openssl_defaults_trust = true,
         .failure = "SSL certificate problem: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the client is created and kept until its request is over, so the variables
        // would take effect at whichever point they were read.
        const ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file);
        const ScopedEnv cert_dir("SSL_CERT_DIR", c.cert_dir);
        EXPECT_EQ(
            quarrydon::testing::trusted_by_openssl_default_paths(certificates_->server_cert_pem),
            c.openssl_defaults_trust);

        HttpClientOptions options;
        // Left unset, the option selects the client's built-in list, which does not know the test
        // authority.
        if (c.test_roots) options.ca_bundle_pem = certificates_->ca_pem;
        auto response = make_client(options).send(get(server_->url("/plain", c.host)));
        if (c.failure.empty()) {
            EXPECT_TRUE(response) << response.error().message;
            if (response) {
                EXPECT_EQ(response->body, "hello");
            }
        } else {
            EXPECT_FALSE(response) << "the server was trusted";
            if (!response) {
                // Looks for the reason inside the message, so that a request that failed for
                // another cause, such as a refused connection, does not count as distrust.
                EXPECT_NE(response.error().message.find(c.failure), std::string::npos)
                    << response.error().message;
            }
        }
    }
}

}  // namespace
}  // namespace quarrydon
