#include "web/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/dispatch.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "web/request_reader.hpp"

namespace quarrydon {

// The page document, embedded at build time.
extern const unsigned char k_launcher_page[];
extern const std::size_t k_launcher_page_size;

namespace {

constexpr std::string_view k_invalid_request = R"({"error":"Invalid launcher request"})";
// Serving looks at the close flag at least this often.
constexpr int k_accept_wait_ms = 30;
// Connection threads parse, dispatch and talk to the account service; this is plenty, and keeps
// thousands of waiting connections cheap.
constexpr std::size_t k_connection_stack = std::size_t{512} << 10;

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string page_with_token(const std::string& token) {
    std::string page(reinterpret_cast<const char*>(k_launcher_page), k_launcher_page_size);
    constexpr std::string_view placeholder = "__TOKEN__";
    for (std::size_t at = page.find(placeholder); at != std::string::npos;
         at = page.find(placeholder, at + token.size()))
        page.replace(at, placeholder.size(), token);
    return page;
}

// What every connection shares, read-only, for the whole run.
struct ServerContext {
    std::string expected_host;
    std::string token;
    std::string page_path;
    std::string page;
    SharedState state;
    std::shared_ptr<UpdateProgress> progress;
};

void write_response(int fd, std::string_view status, std::string_view content_type,
                    std::string_view body) {
    timeval timeout{};
    timeout.tv_sec = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string response;
    response.reserve(512 + body.size());
    response.append("HTTP/1.1 ").append(status).append("\r\n");
    response.append("Content-Type: ").append(content_type).append("\r\n");
    response.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    response.append(
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
        "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
        "Connection: close\r\n"
        "\r\n");
    response.append(body);
    std::size_t sent = 0;
    while (sent < response.size()) {
        // MSG_NOSIGNAL: a client that went away is a write error, never the end of the launcher.
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // time-out or a closed client: nothing more to do
        }
        sent += static_cast<std::size_t>(n);
    }
}

void write_json(int fd, std::string_view status, const Json& body) {
    write_response(fd, status, "application/json", to_json_text(body));
}

void handle_connection(const ServerContext& server, UniqueFd connection) {
    const int fd = connection.get();
    auto request = read_request(fd);
    if (!request || request->host != server.expected_host) {
        write_response(fd, "400 Bad Request", "application/json", k_invalid_request);
        return;
    }
    if (request->method == "GET" && same_secret(request->path, server.page_path)) {
        write_response(fd, "200 OK", "text/html; charset=utf-8", server.page);
        return;
    }
    if (request->method != "POST" || !same_secret(request->token, server.token)) {
        write_response(fd, "403 Forbidden", "application/json", k_invalid_request);
        return;
    }
    if (request->path == "/progress") {
        // Only the progress lock: this answers while "/play" holds the state for its update.
        write_json(fd, "200 OK", Json{{"notice", server.progress->text()}});
        return;
    }
    // The state stays locked until the answer is written, so a "/close" reply always goes out
    // before the accept loop can see the flag and end the run.
    auto state = server.state->lock();
    auto reply = dispatch(*state, request->path, std::move(request->body));
    if (reply) {
        write_json(fd, "200 OK", reply->to_json());
    } else {
        state->notice = reply.error().message;
        write_json(fd, "400 Bad Request", Json{{"error", reply.error().message}});
    }
}

// Accept failures that say "not now" rather than "never": the loop waits a turn and goes on.
// Besides running out of descriptors or memory, Linux passes on network errors already pending on
// the new connection, which accept(2) says to treat like EAGAIN.
bool is_transient_accept_error(int err) {
    switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

// The listener and the threads that wait in accept() on it. A connection wakes exactly one waiting
// thread, which takes it, so no thread is created on the way to an answer while enough wait (a
// thread hand-off costs a second wake-up and a thread start per request). The thread that takes a
// connection first tops the waiting ones up to k_min_waiting, then answers; afterwards it waits
// again, or ends when k_max_waiting others already wait. Each connection still has a thread of its
// own for as long as it lasts, and a burst of connections starts threads as fast as before. When
// no thread can be started, nothing is closed: further connections wait in the kernel's listen
// queue until a thread that answered one goes back to accept().
constexpr int k_min_waiting = 2;
constexpr int k_max_waiting = 4;

struct Acceptors {
    // Only a thread with a connection holds the server (and so the state): once serving ends, the
    // waiting threads keep nothing alive, and the state is let go where it was before.
    std::weak_ptr<const ServerContext> server;
    UniqueFd listener;            // blocking; shut down when serving ends, which wakes accept()
    std::atomic<int> waiting{0};  // threads in accept() or on their way to it
    std::atomic<bool> closing{false};
    std::atomic<int> failure{0};  // errno of an accept failure that ends serving
};

bool start_acceptor(const std::shared_ptr<Acceptors>& acceptors);

// Takes another turn in accept() unless k_max_waiting others already wait.
bool wait_again(Acceptors& acceptors) {
    int waiting = acceptors.waiting.load();
    while (waiting < k_max_waiting && !acceptors.closing.load())
        if (acceptors.waiting.compare_exchange_weak(waiting, waiting + 1)) return true;
    return false;
}

void accept_connections(const std::shared_ptr<Acceptors>& acceptors) {
    for (;;) {
        const int fd = ::accept4(acceptors->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (acceptors->closing.load()) break;
            if (!is_transient_accept_error(err)) {
                int none = 0;
                (void)acceptors->failure.compare_exchange_strong(none, err);
                break;
            }
            // Out of descriptors or memory: a connection is pending, so accept would not wait.
            if (err != EINTR && err != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(k_accept_wait_ms));
            continue;
        }
        for (int left = acceptors->waiting.fetch_sub(1) - 1; left < k_min_waiting; ++left)
            (void)start_acceptor(acceptors);
        UniqueFd connection(fd);
        if (const auto server = acceptors->server.lock())
            handle_connection(*server, std::move(connection));
        if (!wait_again(*acceptors)) return;
    }
    acceptors->waiting.fetch_sub(1);
}

void* run_acceptor(void* raw) {
    using Job = std::shared_ptr<Acceptors>;
    const std::unique_ptr<Job> acceptors(static_cast<Job*>(raw));
    accept_connections(*acceptors);
    return nullptr;
}

// A detached thread that waits in accept(); counted as waiting before it exists, so two threads
// never both start the one that was missing.
bool start_acceptor(const std::shared_ptr<Acceptors>& acceptors) {
    acceptors->waiting.fetch_add(1);
    auto job = std::make_unique<std::shared_ptr<Acceptors>>(acceptors);
    pthread_attr_t attributes;
    bool started = false;
    if (::pthread_attr_init(&attributes) == 0) {
        (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        (void)::pthread_attr_setstacksize(&attributes, k_connection_stack);
        pthread_t thread;
        started = ::pthread_create(&thread, &attributes, &run_acceptor, job.get()) == 0;
        if (started) (void)job.release();
        ::pthread_attr_destroy(&attributes);
    }
    if (!started) acceptors->waiting.fetch_sub(1);
    return started;
}

}  // namespace

Result<LauncherToken> LauncherToken::generate() {
    // Two 128-bit numbers, 32 digits each, first number first: 32 random bytes in a row.
    auto hex = secure_random_hex(32);
    if (!hex) return std::unexpected(hex.error());
    return LauncherToken{std::move(*hex)};
}

std::string page_url(std::string_view expected_host, const LauncherToken& token) {
    return "http://" + std::string(expected_host) + "/" + token.text + "/";
}

void print_page_url(const std::string& url) {
    const std::string line = "Quarrydon launcher: " + url + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Result<void> LoopbackServer::serve(const SharedState& state, const Announce& announce) {
    std::shared_ptr<UpdateProgress> progress = state->lock()->progress;

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(system_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
        return fail(system_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(system_error_text(errno));

    auto token = LauncherToken::generate();
    if (!token) return std::unexpected(token.error());
    // Many waiting connections each hold a descriptor; the soft limit goes as high as allowed.
    raise_descriptor_limit();

    auto server = std::make_shared<ServerContext>();
    server->expected_host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    server->token = token->text;
    server->page_path = "/" + token->text + "/";
    server->page = page_with_token(token->text);
    server->state = state;
    server->progress = std::move(progress);
    announce(page_url(server->expected_host, *token));

    const std::shared_ptr<const ServerContext> shared = server;
    auto acceptors = std::make_shared<Acceptors>();
    acceptors->server = shared;
    acceptors->listener = std::move(listener);
    const auto stop_accepting = [&acceptors] {
        acceptors->closing.store(true);
        (void)::shutdown(acceptors->listener.get(), SHUT_RDWR);
    };
    for (int i = 0; i < k_max_waiting; ++i) (void)start_acceptor(acceptors);
    for (;;) {
        // Only try the lock: an action may hold it for minutes.
        if (auto locked = state->try_lock(); locked && (*locked)->close_requested) {
            stop_accepting();
            return {};
        }
        if (const int err = acceptors->failure.load(); err != 0) {
            stop_accepting();
            return fail(system_error_text(err));
        }
        // Starts again what could not be started when a waiting thread was missing.
        while (acceptors->waiting.load() < k_min_waiting && start_acceptor(acceptors)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(k_accept_wait_ms));
    }
}

}  // namespace quarrydon
