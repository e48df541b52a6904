// The page server's time limits, served in this process with short ones: a client that sends
// nothing is answered once the wait for a byte is up, and slow clients get the whole-request limit
// without holding a thread. The built launcher's server, with its real limits, is in
// tests/e2e/loopback_protocol_test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_account_service.hpp"
#include "support/loopback_socket.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/state_fixture.hpp"
#include "web/loopback_server.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
using testing::post_action;
using testing::status_line;

// The server on a thread of its own until the test ends, when a "/close" ends it.
class ServedLimits : public ::testing::Test {
protected:
    void serve(const ServeLimits& limits) {
        std::promise<std::string> announced;
        auto url = announced.get_future();
        server_ = std::thread([this, limits, &announced] {
            served_ = LoopbackServer::serve(state_, [&announced](const std::string& page) {
                announced.set_value(page);
            }, limits);
        });
        // "http://127.0.0.1:PORT/TOKEN/"
        const std::string page = url.get();
        host_ = page.substr(7, page.find('/', 7) - 7);
        port_ = std::atoi(host_.c_str() + host_.find(':') + 1);
        token_ = page.substr(page.find('/', 7) + 1, 64);
    }

    std::string post(const std::string& path) { return post_action(port_, host_, token_, path); }

    void TearDown() override {
        if (!server_.joinable()) return;
        EXPECT_EQ(status_line(post("/close")), "HTTP/1.1 200 OK");
        server_.join();
        EXPECT_TRUE(served_) << served_.error().message;
    }

    testing::FakeAccountService service_;
    SharedState state_ = testing::make_shared_test_state(service_.base_url());
    std::thread server_;
    Result<void> served_;
    std::string host_;
    std::string token_;
    int port_ = 0;
};

// This process's thread count, from /proc.
int thread_count() {
    const std::string status = testing::read_text("/proc/self/status");
    const auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

TEST(ServeLimitsDefaults, ThreeSecondsBetweenBytesTenInAllThreeForAnAnswer) {
    const ServeLimits limits;
    EXPECT_EQ(limits.request.receive_timeout, 3s);
    EXPECT_EQ(limits.request.whole_request, 10s);
    EXPECT_EQ(limits.answer_stall, 3s);
}

TEST_F(ServedLimits, ASilentClientIsAnsweredOnceTheByteWaitIsUp) {
    serve({.request = {.receive_timeout = 600ms, .whole_request = 10s}});
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = testing::raw_exchange(port_, "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.find(R"({"error":"Invalid launcher request"})"), std::string::npos);
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 8s);
}

// Each client sends a byte well within the wait for one, never the end of its head: all are read
// by the serving thread alone, the page is answered meanwhile, and each is answered once its
// whole-request limit is up.
TEST_F(ServedLimits, SlowClientsCostNoThreadsAndGetTheWholeRequestLimit) {
    const auto whole = 3s;
    serve({.request = {.receive_timeout = 2s, .whole_request = whole}});
    ASSERT_EQ(status_line(post("/status")), "HTTP/1.1 200 OK");  // its one worker is there now
    const int idle_threads = thread_count();
    std::vector<UniqueFd> drips;
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd = testing::connect_loopback(port_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(testing::send_all(fd.get(), "POST /status HTTP/1.1\r\nX-Slow: "));
        drips.push_back(std::move(fd));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto answered = [&] {
        int count = 0;
        for (const auto& fd : drips) {
            char byte = 0;
            if (::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++count;
        }
        return count;
    };
    // Until shortly before the limit: a byte from each every 250 ms, the thread count, and no
    // answer yet.
    int most_threads = 0;
    int early = 0;
    bool page_asked = false;
    while (std::chrono::steady_clock::now() - started < whole - 500ms) {
        for (const auto& fd : drips) (void)::send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        most_threads = std::max(most_threads, thread_count());
        early += answered();
        if (!page_asked) {
            // The page is not kept waiting.
            page_asked = true;
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_EQ(status_line(post("/status")), "HTTP/1.1 200 OK");
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        }
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(early, 0);
    // Then each is answered once its limit is up.
    const auto deadline = started + whole + 15s;
    while (answered() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, whole);
    int bad_requests = 0;
    for (const auto& fd : drips) {
        char head[12] = {};
        if (::recv(fd.get(), head, sizeof head, MSG_DONTWAIT) == sizeof head &&
            std::string_view(head, sizeof head) == "HTTP/1.1 400")
            ++bad_requests;
    }
    EXPECT_EQ(bad_requests, 200);
    // A worker or two answered the page (one that ended may still wait to be joined while the
    // next starts), and this test's process has threads of its own that come and go under the
    // sanitizers; the slow clients had none: one each would be 200.
    EXPECT_LE(most_threads, idle_threads + 8) << "threads while 200 clients were slow";
    EXPECT_LE(thread_count(), idle_threads + 64) << "threads after their answers";
}

}  // namespace
}  // namespace quarrydon
