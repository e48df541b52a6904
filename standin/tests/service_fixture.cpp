#include "service_fixture.hpp"

namespace tarnovexilium::testing {

void ServiceFixture::start(ScryptParams params) {
    auto store = Store::open(db_path());
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    ServiceSettings settings;
    settings.registration_token = registration_token;
    settings.shutdown_token = shutdown_token;
    settings.password_params = params;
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

}  // namespace tarnovexilium::testing
