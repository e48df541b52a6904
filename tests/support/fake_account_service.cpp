#include "support/fake_account_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quarrydon::testing {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return "<absent>";
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

struct FakeAccountService::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;

    void handle(const httplib::Request& request, httplib::Response& response) {
        ScriptedAnswer answer{404, R"({"error":"Not found"})", "application/json", {}, {}};
        {
            std::lock_guard lock(mutex);
            RecordedRequest recorded{request.method, request.path, {}, request.body};
            for (const auto& [name, value] : request.headers) {
                // httplib adds these itself; they were not sent by the client.
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                    name == "LOCAL_PORT")
                    continue;
                recorded.headers.emplace_back(name, value);
            }
            requests.push_back(std::move(recorded));
            if (auto it = answers.find(request.path); it != answers.end()) answer = it->second;
        }
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        if (!answer.body.empty() || !answer.content_type.empty())
            response.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake account service cannot listen");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccountService::~FakeAccountService() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAccountService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeAccountService::answer(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

void FakeAccountService::answer_sign_in(const std::string& path, const std::string& token,
                                        const std::string& name) {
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
