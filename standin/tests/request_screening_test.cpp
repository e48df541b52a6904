// What the account service refuses before any route sees a request, and how it holds up against
// slow clients and repeated failed sign-ins, through real connections to a service in this
// process.
#include <future>
#include <thread>
#include <vector>

#include "local_http_server.hpp"
#include "service_fixture.hpp"

namespace tarnovexilium::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Gives back the raw text instead of failing when the member is missing or is not a string, so a
// comparison with the expected message then shows what the service really sent. A body that did
// not parse is not an object and takes the same way out.
std::string error_of(const Answer& answer) {
    if (!answer.body.is_object() || !answer.body.contains("error") ||
        !answer.body["error"].is_string())
        return "(no error member in " + answer.raw + ")";
    return answer.body["error"].get<std::string>();
}

// A request as the launcher sends it, with the Host and Content-Type lines given (nothing: no
// such line; several lines: separated by "\r\n").
std::string request(const std::string& method, const std::string& path,
                    const std::optional<std::string>& host, const std::string& body,
                    const std::optional<std::string>& content_type,
                    const std::string& more_headers = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (host) text += "Host: " + *host + "\r\n";
    if (content_type) text += "Content-Type: " + *content_type + "\r\n";
    // Written for an empty body too, as "Content-Length: 0", so the service knows that nothing
    // follows the head.
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // more_headers goes in as it stands, so it must be empty or end in "\r\n"; otherwise the next
    // header would run into it. "Connection: close" asks the service to close after answering,
    // which is how RawConnection::answer() knows the answer is complete.
    return text + more_headers + "Connection: close\r\n\r\n" + body;
}

class RequestScreening : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Registering needs the running service, so the base SetUp comes first.
        session = session_of(register_account("Ridgeback", "long enough pass"));
    }
    std::string own_host() const { return "127.0.0.1:" + std::to_string(port()); }
    // Opens a connection for each request, since each one asks for its connection to be closed
    // afterwards.
    Answer exchange(const std::string& text) {
        RawConnection connection(port());
        EXPECT_TRUE(connection.send(text));
        return connection.answer();
    }

    const std::string sign_in =
        json({{"password", "long enough pass"}, {"username", "Ridgeback"}}).dump();
    std::string session;
};

TEST_F(RequestScreening, AnswersOnlyRequestsForItsOwnAddress) {
    // The port is chosen when the service starts, so the expected message can only be put together
    // here.
    const std::string wrong_host = "Requests must be addressed to " + own_host() + ".";
    struct Case {
        const char* what;
        std::optional<std::string> host;
        std::string more_headers;
        int status;
    };
    const Case cases[] = {
        {"its own address", own_host(), "", 200},
        {"no Host", std::nullopt, "", 400},
        {"localhost", "localhost:" + std::to_string(port()), "", 400},
        {"another port", "127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1), "", 400},
        {"a web page's name", "evil.test", "", 400},
        {"a web page's name with the port", "evil.test:" + std::to_string(port()), "", 400},
        {"no port", "127.0.0.1", "", 400},
        {"its own address, then another", own_host(), "Host: evil.test\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer signed_in = exchange(
            request("POST", "/v1/auth/login", c.host, sign_in, "application/json", c.more_headers));
        EXPECT_EQ(signed_in.status, c.status) << signed_in.raw;
        // A GET without a body, and a path that does not exist, are refused the same way.
        const Answer hangar =
            exchange(request("GET", "/v1/hangar", c.host, "", std::nullopt,
                             "Authorization: Bearer " + session + "\r\n" + c.more_headers));
        // The path tells whether the Host is checked before routing: an accepted Host gets 404
        // here, a refused one 400.
        const Answer elsewhere =
            exchange(request("GET", "/nowhere", c.host, "", std::nullopt, c.more_headers));
        // A case's status is the one its sign-in gets, so 200 stands for an accepted Host and the
        // unknown path is expected to give 404.
        if (c.status == 200) {
            EXPECT_EQ(hangar.status, 200) << hangar.raw;
            EXPECT_EQ(elsewhere.status, 404) << elsewhere.raw;
            continue;
        }
        for (const Answer* refused : {&signed_in, &hangar, &elsewhere}) {
            EXPECT_EQ(refused->status, 400) << refused->raw;
            EXPECT_EQ(refused->body, json({{"error", wrong_host}}));
        }
    }
}

TEST_F(RequestScreening, TakesBodiesOnlyAsJson) {
    const std::string not_json = "Send the body as JSON, with \"Content-Type: application/json\".";
    struct Case {
        const char* what;
        std::optional<std::string> content_type;
        int status;
    };
    // The type has to match whole, in any capitals and up to its parameters: "application/jsonp"
    // only begins with the right type and "text/plain; application/json" only contains it. The
    // empty type sends the header line without a value, while std::nullopt sends no line.
    const Case cases[] = {
        {"JSON", "application/json", 200},
        {"JSON with a charset", "application/json; charset=utf-8", 200},
        {"JSON in capitals", "Application/JSON;charset=UTF-8", 200},
        {"JSON with space before the parameter", "application/json ;charset=utf-8", 200},
        {"no type", std::nullopt, 400},
        {"empty type", "", 400},
        {"plain text (a cross-site form)", "text/plain", 400},
        {"plain text with a charset", "text/plain;charset=UTF-8", 400},
        {"a URL-encoded form", "application/x-www-form-urlencoded", 400},
        {"a multipart form", "multipart/form-data; boundary=x", 400},
        {"a longer type", "application/jsonp", 400},
        {"JSON as a parameter", "text/plain; application/json", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer =
            exchange(request("POST", "/v1/auth/login", own_host(), sign_in, c.content_type));
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        if (c.status != 200) {
            EXPECT_EQ(answer.body, json({{"error", not_json}}));
        }
    }
    // Two types, even if one is JSON.
    const Answer twice = exchange(request("POST", "/v1/auth/login", own_host(), sign_in,
                                          "application/json", "Content-Type: text/plain\r\n"));
    EXPECT_EQ(twice.status, 400) << twice.raw;
    // Without a body the type is not asked for; the route then says what it misses.
    const Answer empty = exchange(request("POST", "/v1/auth/login", own_host(), "", std::nullopt));
    EXPECT_EQ(empty.status, 400);
    // A refused type would give 400 as well, so only the message shows that the request got as far
    // as the route.
    EXPECT_EQ(error_of(empty), "Send a JSON object with \"password\" and \"username\".");
}

TEST_F(RequestScreening, RefusedRequestsChangeNothing) {
    // The requests below carry valid tokens and bodies, so nothing but the Host or the
    // Content-Type can be the reason for a refusal.
    const std::string registration_header = "X-Local-Registration: " + registration_token + "\r\n";
    const std::string new_account =
        json({{"password", "long enough pass"}, {"username", "Skiff"}}).dump();
    EXPECT_EQ(exchange(request("POST", "/v1/auth/register", "evil.test", new_account,
                               "application/json", registration_header))
                  .status,
              400);
    EXPECT_EQ(exchange(request("POST", "/v1/auth/register", own_host(), new_account, "text/plain",
                               registration_header))
                  .status,
              400);
    // Signs in with the very password both refused registrations carried, so an account made by
    // either would give 200 here.
    EXPECT_EQ(login("Skiff", "long enough pass").status, 401) << "an account was made";

    const std::string with_session = "Authorization: Bearer " + session + "\r\n";
    EXPECT_EQ(
        exchange(request("POST", "/v1/auth/logout", own_host(), "{}", "text/plain", with_session))
            .status,
        400);
    EXPECT_EQ(exchange(request("POST", "/v1/auth/logout", "localhost:" + std::to_string(port()),
                               "{}", "application/json", with_session))
                  .status,
              400);
    // Uses the session the two refused sign-outs named; had either taken effect, the token would
    // no longer be accepted.
    EXPECT_EQ(hangar(session).status, 200) << "a refused sign-out ended the session";

    const std::string stop_header = "Authorization: Bearer " + shutdown_token + "\r\n";
    EXPECT_EQ(exchange(request("POST", "/v1/local/shutdown", "evil.test", "{}", "application/json",
                               stop_header))
                  .status,
              400);
    EXPECT_EQ(
        exchange(request("POST", "/v1/local/shutdown", own_host(), "{}", "text/plain", stop_header))
            .status,
        400);
    // A service that had stopped would give no answer, which send() reports as status 0.
    EXPECT_EQ(hangar(session).status, 200) << "a refused stop request stopped the service";
}

// Clients that send a byte now and then, or nothing at all, while the launcher signs in.
class SlowClients : public ServiceFixture {
protected:
    // Longer than the time allowed for the first byte, so the two kinds of slow client are due to
    // be cut off at different moments.
    static constexpr milliseconds k_deadline{3000};
    // Set in the constructor because start(), called from SetUp, copies base_settings; a later
    // change would not reach the running service.
    SlowClients() { base_settings.request_deadline = k_deadline; }
};

TEST_F(SlowClients, AreDroppedAtTheDeadlineWhileOthersAreServed) {
    ASSERT_EQ(register_account("Ridgeback", "long enough pass").status, 200);
    std::vector<std::unique_ptr<RawConnection>> dripping;
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 16; ++i) {
        dripping.push_back(std::make_unique<RawConnection>(port()));
        // Stops in the middle of a header value. The bytes sent later only lengthen that value, so
        // the head never ends and the request stays incomplete.
        ASSERT_TRUE(dripping.back()->send("POST /v1/auth/login HTTP/1.1\r\nX-Slow: "));
    }
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawConnection>(port()));

    // One byte every 200 ms from each, each well within the time allowed for one receive.
    std::atomic<bool> done{false};
    // The thread goes through dripping without a lock, so the vector must not change from here
    // until the join.
    std::thread drip([&] {
        while (!done) {
            // Sending fails once the service has cut a connection off. That is expected here, so
            // the result is dropped and the others go on dripping.
            for (auto& connection : dripping) (void)connection->send("a");
            std::this_thread::sleep_for(milliseconds(200));
        }
    });
    std::this_thread::sleep_for(milliseconds(500));
    const auto asked = Clock::now();
    const Answer signed_in = login("Ridgeback", "long enough pass");
    const auto answered_after = Clock::now() - asked;
    EXPECT_EQ(signed_in.status, 200);
    // The sign-in is asked about 500 ms after the slow clients connected. Had it waited for the
    // dripping ones to reach their 3000 ms, it would have taken about 2500 ms, which is over this
    // limit.
    EXPECT_LT(answered_after, milliseconds(2000)) << "the sign-in waited for the slow clients";

    // Every slow client is cut off once its time is up (2 s for the first byte, the deadline for
    // the whole request), and not long after.
    struct Watched {
        RawConnection* connection;
        milliseconds time;
        std::optional<Clock::duration> ended_after;
    };
    // Holds plain pointers; the connections stay owned by silent and dripping, which outlive it.
    std::vector<Watched> watched;
    for (auto& connection : silent)
        watched.push_back({connection.get(), LocalHttpServer::k_first_byte_timeout, {}});
    for (auto& connection : dripping) watched.push_back({connection.get(), k_deadline, {}});
    // Ends the watch 8 s from here even if some client is never cut off; its ended_after then
    // stays empty and the check below reports it.
    const auto give_up = Clock::now() + k_deadline + milliseconds(5000);
    std::size_t open = watched.size();
    while (open > 0 && Clock::now() < give_up) {
        for (auto& w : watched) {
            // A limit of 0 polls without waiting, so one connection that is still open does not
            // delay noticing the end of another.
            if (w.ended_after || !w.connection->ended_within(milliseconds(0))) continue;
            w.ended_after = Clock::now() - w.connection->connected_at();
            --open;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (const auto& w : watched) {
        SCOPED_TRACE(w.time.count());
        ASSERT_TRUE(w.ended_after) << "never cut off";
        // connected_at() is taken after connecting returns, and the service may have begun
        // counting a little earlier, hence the 100 ms of leeway. A dripping client must end
        // between 2900 and 6000 ms after it connected.
        EXPECT_GE(*w.ended_after, w.time - milliseconds(100));
        EXPECT_LT(*w.ended_after, w.time + milliseconds(3000));
    }
    // Must come before the join, as the thread leaves its loop only when it sees done.
    done = true;
    drip.join();
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 200);
}

// Failed sign-ins with short delays: 100 ms, doubling up to 1600 ms.
class FailedSignIns : public ServiceFixture {
protected:
    FailedSignIns() {
        base_settings.failed_login_delay = milliseconds(100);
        base_settings.longest_failed_login_delay = milliseconds(1600);
    }
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_EQ(register_account("Ridgeback", "long enough pass").status, 200);
        ASSERT_EQ(register_account("Skiff", "long enough pass").status, 200);
    }
    // The answer and how long it took.
    std::pair<int, Clock::duration> timed_login(const std::string& name,
                                                const std::string& password) {
        // Times the whole exchange, password check included, so the time can exceed the delay but
        // should not fall below it.
        const auto asked = Clock::now();
        const int status = login(name, password).status;
        return {status, Clock::now() - asked};
    }
};

TEST_F(FailedSignIns, AreAnsweredLaterEachTimeButNeverHoldTheRightPasswordBack) {
    // The order matters: each failure in a row doubles the delay of the next, so these four bring
    // the name to the point where the fifth waits the longest delay, 1600 ms.
    for (const int delay : {100, 200, 400, 800}) {
        SCOPED_TRACE(delay);
        const auto [status, took] = timed_login("Ridgeback", "wrong password!");
        EXPECT_EQ(status, 401);
        EXPECT_GE(took, milliseconds(delay));
    }
    // While the fifth failure's answer waits out its 1600 ms, the right password is checked and
    // accepted, and another player is served too.
    auto fifth =
        std::async(std::launch::async, [&] { return timed_login("RIDGEBACK", "wrong password!"); });
    // Gives the fifth attempt time to be checked and start its wait. About 1300 ms of that wait
    // are left, in which both sign-ins below have to finish. Its name is in capitals and still
    // counts towards the same player's failures.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(login("Ridgeback", "long enough pass").status, 200);
    EXPECT_EQ(login("Skiff", "long enough pass").status, 200);
    // Only asks whether the answer is there yet, without waiting for it.
    EXPECT_EQ(fifth.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the sign-ins above waited for the failed one's answer";
    const auto [fifth_status, fifth_took] = fifth.get();
    EXPECT_EQ(fifth_status, 401);
    EXPECT_GE(fifth_took, milliseconds(1600));

    // The success started the name over.
    const auto [again, again_took] = timed_login("Ridgeback", "wrong password!");
    EXPECT_EQ(again, 401);
    EXPECT_GE(again_took, milliseconds(100));
    // Had the earlier failures still counted, this answer would have taken at least 1600 ms.
    EXPECT_LT(again_took, milliseconds(1600));
}

}  // namespace
}  // namespace tarnovexilium::testing
