/*
 * Runs the account service inside the test process and reaches it in two ways: whole requests
 * through an HTTP client, and raw bytes over a socket of the test's own. start() opens the store,
 * passes the settings on and binds a port the system chooses, which later requests use, so it has
 * to run before anything is sent. Both ways give an Answer whose status stays 0 when no answer
 * came; text that is not JSON leaves a discarded value as its body instead of throwing.
 */
#include "service_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnovexilium::testing {

void ServiceFixture::start(ScryptParams params) {
    auto store = Store::open(db_path());
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    ServiceSettings settings = base_settings;
    settings.registration_token = registration_token;
    settings.shutdown_token = shutdown_token;
    settings.password_params = params;
    // Reads the offset at each call, so advance_clock() also moves the time of a service that is
    // already running.
    settings.now = [this] {
        return std::chrono::system_clock::now() + std::chrono::seconds(clock_offset_.load());
    };
    auto service = AccountService::create(*store_, settings);
    ASSERT_TRUE(service) << service.error().message;
    service_ = std::move(*service);
    auto port = service_->bind(0);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    service_->start();
}

void ServiceFixture::stop() {
    // The service was created on a reference to *store_, so it has to go first.
    service_.reset();
    store_.reset();
}

Answer ServiceFixture::send(const std::string& method, const std::string& path,
                            const std::string& body, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    httplib::Result result = method == "GET" ? client.Get(path, headers)
                                             : client.Post(path, headers, body, "application/json");
    Answer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.raw = result->body;
    answer.body = nlohmann::json::parse(result->body, nullptr, false);
    return answer;
}

std::string ServiceFixture::session_of(const Answer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.raw;
    if (!answer.body.is_object() || !answer.body.contains("session_token") ||
        !answer.body["session_token"].is_string()) {
        ADD_FAILURE() << "no session_token in " << answer.raw;
        return "";
    }
    return answer.body["session_token"].get<std::string>();
}

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A failure leaves fd_ at -1, which the other methods test before they use the socket.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    connected_at_ = std::chrono::steady_clock::now();
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // makes writing to a closed connection an error; without it SIGPIPE would end the test
        // process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
}

bool RawConnection::ended_within(std::chrono::milliseconds limit) {
    // POLLIN is also reported at the end of the stream, so a close counts just as an answer does.
    pollfd entry{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

Answer RawConnection::answer(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[4096];
    while (fd_ >= 0) {
        // The limit covers the whole answer: each pass waits only for the time left, so an answer
        // in pieces cannot stretch it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd entry{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    Answer answer;
    // "HTTP/1.1 200 OK\r\n..."
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12)
        answer.status = std::atoi(text.substr(9, 3).c_str());
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) answer.raw = text.substr(head_end + 4);
    answer.body = nlohmann::json::parse(answer.raw, nullptr, false);
    return answer;
}

}  // namespace tarnovexilium::testing
