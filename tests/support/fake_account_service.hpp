// A real HTTP account service on 127.0.0.1 for tests: it records every request (method, path,
// headers, exact body bytes) and answers each path with a scripted status, headers and body.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarrydon::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received (sorted by name)
    std::string body;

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
    FakeAccountService();   // listening once constructed
    ~FakeAccountService();  // stops and joins
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:<port>

    // Answer for a path (exact match, query excluded); unscripted paths get 404 {"error":"Not
    // found"}.
    void answer(const std::string& path, ScriptedAnswer answer);
    // A sign-in answer the launcher accepts.
    void answer_sign_in(const std::string& path, const std::string& token, const std::string& name);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace quarrydon::testing
