/*
 * Runs an httplib server on its own thread and sends every GET, POST, PUT and DELETE through one
 * handler, which records the request and looks up its scripted answer by path. The script and the
 * record are shared between the server's threads and the test, so both are touched only under the
 * Impl's mutex. Construction binds the port, starts the thread and waits until the server runs;
 * destruction stops the server and joins the thread before the Impl goes.
 */
#include "support/fake_account_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace quarrydon::testing {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The port at one end of a socket: its own (getsockname) or its peer's (getpeername).
int port_of(int fd, int (*name_of)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Sockets that are not IPv4, and for getpeername those without a peer such as the listening
    // one, give 0, which matches no real port.
    if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    // A marker rather than an empty string, so a test can tell a missing header from one sent with
    // an empty value.
    return "<absent>";
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

// The order of the members matters: the temporary folder must exist before make_tls_server writes
// into it, and owned_server must be set before the reference server is bound to it.
struct FakeAccountService::Impl {
    std::optional<TempDir> tls_files;  // the server's certificate and key, for TLS
    std::unique_ptr<httplib::Server> owned_server;
    // Points into owned_server and stays null without TLS; base_url() and tls_handshakes() use it
    // to tell the two modes apart.
    httplib::SSLServer* tls_server = nullptr;
    httplib::Server& server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;

    Impl() : owned_server(std::make_unique<httplib::Server>()), server(*owned_server) {}
    explicit Impl(const TestCertificates& certificates)
        : tls_files(std::in_place), owned_server(make_tls_server(*tls_files, certificates)),
          tls_server(static_cast<httplib::SSLServer*>(owned_server.get())),
          server(*owned_server) {}

    static std::unique_ptr<httplib::Server> make_tls_server(const TempDir& dir,
                                                            const TestCertificates& certificates) {
        const auto cert = dir.path() / "server.pem";
        const auto key = dir.path() / "server.key";
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // fully written before SSLServer loads them.
        std::ofstream(cert) << certificates.server_cert_pem;
        std::ofstream(key) << certificates.server_key_pem;
        auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!server->is_valid()) throw std::runtime_error("fake account service: no TLS context");
        return server;
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        // Stays in force when the path has no script. The scripted answer is copied over it under
        // the lock, so a test may change the script while this reply is still being sent.
        ScriptedAnswer answer{404, R"({"error":"Not found"})", "application/json", {}, {}};
        {
            std::lock_guard lock(mutex);
            RecordedRequest recorded{request.method, request.path, {}, request.body,
                                     request.remote_port};
            for (const auto& [name, value] : request.headers) {
                // httplib adds these itself; they were not sent by the client.
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                    name == "LOCAL_PORT")
                    continue;
                recorded.headers.emplace_back(name, value);
            }
            // Recorded before the delay and the reply, so a request shows up in requests() even
            // while its client is still waiting.
            requests.push_back(std::move(recorded));
            if (auto it = answers.find(request.path); it != answers.end()) answer = it->second;
        }
        // The wait happens after the lock is released; otherwise one slow answer would hold up
        // other connections and the test's own calls.
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        // An answer with both fields empty goes out without a Content-Type; an empty body with a
        // type set still carries the header.
        if (!answer.body.empty() || !answer.content_type.empty())
            response.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) { start(); }

FakeAccountService::FakeAccountService(const TestCertificates& certificates)
    : impl_(std::make_unique<Impl>(certificates)) {
    start();
}

void FakeAccountService::start() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    // A method with no handler here, such as PATCH, does not reach handle() and so is not
    // recorded.
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    // Thrown before the thread starts, so the Impl can be destroyed without a joinable thread in
    // it, which would end the program.
    if (port_ <= 0) throw std::runtime_error("fake account service cannot listen");
    // Binding comes first so that port_ is known before the constructor returns. The wait that
    // follows keeps the destructor's stop() from coming before the listening loop has begun.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccountService::~FakeAccountService() {
    // stop() makes listen_after_bind return, which lets the join finish; the thread uses impl_, so
    // it must end before that is destroyed.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAccountService::base_url() const {
    return (impl_->tls_server != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(port_);
}

long FakeAccountService::tls_handshakes() const {
    if (impl_->tls_server == nullptr) return 0;
    return SSL_CTX_sess_accept(impl_->tls_server->ssl_context());
}

bool FakeAccountService::drop_connection(int client_port) {
    // The test and the service share this process, so the service's end is one of its sockets:
    // the one on the service's port whose peer is client_port.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // Other threads may close descriptors during the walk, so an entry can vanish between
        // listing and reading; the error code turns that into a skip instead of an exception.
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (unreadable || !target.string().starts_with("socket:")) continue;
        // Both ports are needed because the client's end may be in this process too. With the
        // service on 40000 and the client on 50000, the service's end has own port 40000 and peer
        // 50000, while the client's end has them the other way round.
        if (port_of(fd, ::getsockname) == port_ && port_of(fd, ::getpeername) == client_port) {
            // shutdown, not close: the descriptor stays the service's to close; the client sees
            // the connection end.
            return ::shutdown(fd, SHUT_RDWR) == 0;
        }
    }
    return false;
}

void FakeAccountService::answer(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

void FakeAccountService::answer_sign_in(const std::string& path, const std::string& token,
                                        const std::string& name) {
    // Token "t1" and name "Ann" give
    // {"session_token":"t1","social":{"me":{"name":"Ann","registered":true}}}. Both are inserted
    // as they are, so they must not contain characters that JSON requires to be escaped, such as
    // quotes or backslashes.
    answer(path, {200,
                  R"({"session_token":")" + token + R"(","social":{"me":{"name":")" + name +
                      R"(","registered":true}}})",
                  "application/json",
                  {},
                  {}});
}

std::vector<RecordedRequest> FakeAccountService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void FakeAccountService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace quarrydon::testing
