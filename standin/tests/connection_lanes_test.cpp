// The account service's HTTP server tells connections apart by the user that opened them: a
// server with one route that holds every request until the test lets go, and a user lookup that
// says "another user" for every client port the test has not marked as its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "local_http_server.hpp"

namespace tarnovexilium::testing {
namespace {

using std::chrono::milliseconds;

// A client connection, bound before it connects so that its port is known in advance; it sends
// one request and reads the answer's first line when asked.
class Client {
public:
    Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof own;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
            ADD_FAILURE() << "cannot bind a client socket";
            return;
        }
        port_ = ntohs(own.sin_port);
    }
    void connect_and_send(int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string request = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int port() const { return port_; }
    // The first line of the answer.
    std::string status_line() {
        std::string text;
        char c = 0;
        while (text.size() < 100 && ::recv(fd_, &c, 1, 0) == 1 && c != '\r') text += c;
        return text;
    }

private:
    int fd_;
    int port_ = 0;
};

TEST(ConnectionLanes, OtherUsersWaitWithoutAThreadAndNeverHoldUpTheOwnUser) {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> own_ports;
    int looked_up = 0;
    int others_in = 0;
    int own_in = 0;
    bool let_go = false;
    LocalHttpServer server(
        std::chrono::seconds(30),
        [&](std::string_view, int remote_port, std::string_view, int) -> Result<uid_t> {
            std::lock_guard lock(mutex);
            ++looked_up;
            changed.notify_all();
            if (own_ports.contains(remote_port)) return ::geteuid();
            return fail("not this user's");
        });
    server.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++(LocalHttpServer::current_lane() == Lane::own ? own_in : others_in);
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
        res.set_content("held", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });
    // Lets the held requests go and stops the server, whatever the test found.
    const auto end = [&] {
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        changed.notify_all();
        while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
        server.stop();
        listener.join();
    };
    const auto reaches = [&](const int& count, int wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count == wanted; });
    };

    // Other users' connections take their quarter of the threads...
    constexpr int quarter = static_cast<int>(LocalHttpServer::k_other_users_threads);
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < quarter + 3; ++i) {
        others.push_back(std::make_unique<Client>());
        others.back()->connect_and_send(port);
    }
    EXPECT_TRUE(reaches(others_in, quarter));
    // ...and the rest wait once they have been told apart.
    EXPECT_TRUE(reaches(looked_up, quarter + 3));

    Client own;
    {
        std::lock_guard lock(mutex);
        own_ports.insert(own.port());
    }
    own.connect_and_send(port);
    EXPECT_TRUE(reaches(own_in, 1)) << "the own user's request waited behind other users'";
    std::this_thread::sleep_for(milliseconds(200));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(others_in, quarter) << "other users' connections took more threads";
    }

    // Once let go, every request is answered, the waiting ones too.
    {
        std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    EXPECT_EQ(own.status_line(), "HTTP/1.1 200 OK");
    for (auto& other : others) EXPECT_EQ(other->status_line(), "HTTP/1.1 200 OK");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(others_in, quarter + 3);
    }
    end();
}

}  // namespace
}  // namespace tarnovexilium::testing
