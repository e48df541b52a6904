// A real HTTP account service on 127.0.0.1 for tests: it records every request (method, path,
// headers, exact body bytes, the connection it came on) and answers each path with a scripted
// status, headers and body. It keeps connections open between requests, as servers do, and can
// speak TLS with a certificate from a test authority.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_tls.hpp"

namespace quarrydon::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received (sorted by name)
    std::string body;
    int client_port = 0;  // the connection's port on the client's side: one per connection

    // Value of the first header of that name (any letter case), or "<absent>".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct ScriptedAnswer {  // every field has a default: a table row may name only those it sets
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::chrono::milliseconds delay{0};  // wait before answering
};

class FakeAccountService {
public:
    FakeAccountService();  // listening once constructed
    // The same over TLS, with the server certificate and key of certificates.
    explicit FakeAccountService(const TestCertificates& certificates);
    ~FakeAccountService();  // stops and joins
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:<port>, or https:// over TLS

    // TLS handshakes the service has started (none without TLS).
    long tls_handshakes() const;
    // Closes the service's end of the connection from client_port at once, as a server does with
    // an idle connection it no longer keeps; the client is not told beforehand. False when there
    // is no such connection.
    bool drop_connection(int client_port);

    // Answer for a path (exact match, query excluded); unscripted paths get 404 {"error":"Not
    // found"}.
    void answer(const std::string& path, ScriptedAnswer answer);
    // A sign-in answer the launcher accepts.
    void answer_sign_in(const std::string& path, const std::string& token, const std::string& name);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    struct Impl;
    void start();

    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace quarrydon::testing
