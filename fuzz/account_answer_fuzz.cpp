// Fuzz target for how the launcher reads the account service's answers. Each input becomes the
// answer a server on 127.0.0.1 gives to one account call, through the real HTTP client:
//   byte 0, bit 0: the call is sign-in (where 401 is an ordinary refusal, and a success must name
//                  a registered account and a session) or the session check;
//   byte 0, bit 1: "body" form (a well-formed head with an exact Content-Length, the rest of the
//                  input is the body) or "raw" form (the status line, then the rest of the input
//                  as it stands: fields, framing and body, whatever they are);
//   byte 1: the status, from a table.
// What must hold: the request ends (the HTTP client's limit is short here, libFuzzer's -timeout
// catches the rest); a failure is one of the player's messages, or the service's own "error" text
// on a refusal; and in the body form the outcome is exactly the one the rules give for that
// status and body. Any broken promise ends the run with __builtin_trap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/account_client.hpp"
#include "platform/http_client.hpp"
#include "platform/json_full.hpp"
#include "platform/text.hpp"

namespace {

using quarrydon::FailureKind;
using quarrydon::Json;

// Account answers the launcher cares about are small; bigger inputs only cost time.
constexpr std::size_t k_max_input = 256 * 1024;

constexpr int k_statuses[] = {200, 201, 202, 400, 401, 403, 404, 409, 422,
                              429, 500, 502, 503, 301, 302, 307, 418, 299};
// Only the raw form uses these: their framing rules differ (no body, or another answer follows).
constexpr int k_raw_only_statuses[] = {100, 101, 103, 204, 304, 0, 999, 1000};

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    __builtin_trap();
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

// The listening socket on 127.0.0.1, made once for the whole run.
int listener(std::uint16_t& port) {
    static int fd = -1;
    static std::uint16_t bound_port = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("account_answer_fuzz: listening socket");
            std::abort();
        }
        bound_port = ntohs(address.sin_port);
    }
    port = bound_port;
    return fd;
}

// Reads one request (head, then as many body bytes as its Content-Length says) so that closing
// the connection afterwards never resets it, then sends the answer and closes.
void serve_once(int listen_fd, const std::string& answer) {
    if (!wait_readable(listen_fd, 5000)) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;

    std::string request;
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (request.size() < wanted && wait_readable(fd, 5000)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && head_end != std::string::npos) {
            std::size_t body = 0;
            const std::string head = quarrydon::ascii_lowercase(request.substr(0, head_end));
            if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            wanted = head_end + 4 + body;
        }
    }

    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t put = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

const quarrydon::HttpClient& http_client() {
    static const quarrydon::HttpClient shared = [] {
        quarrydon::HttpClientOptions options;
        options.total_limit = std::chrono::milliseconds(3000);
        auto made = quarrydon::HttpClient::create(options);
        if (!made) {
            std::fprintf(stderr, "account_answer_fuzz: %s\n", made.error().message.c_str());
            std::abort();
        }
        return std::move(*made);
    }();
    return shared;
}

bool fixed_message(const std::string& message) {
    return message == "Cannot reach the account service. Please retry." ||
           message == "Invalid account service response" ||
           message == "Session expired. Please sign in." || message == "Account request failed" ||
           message == "A registered account is required." || message == "Missing session";
}

// What a successful answer to sign-in gives by the rules: the session and the pilot's name when
// the account is registered and there is a session, otherwise the message saying what it lacks.
quarrydon::Result<quarrydon::SignedIn> expected_sign_in(const Json& answer) {
    const Json* registered = quarrydon::find_member(answer, {"social", "me", "registered"});
    if (registered == nullptr || *registered != Json(true))
        return quarrydon::fail("A registered account is required.");
    const Json* session = quarrydon::find_member(answer, {"session_token"});
    if (session == nullptr || !session->is_string() || session->get<std::string>().empty())
        return quarrydon::fail("Missing session");
    quarrydon::SignedIn signed_in{session->get<std::string>(), std::nullopt};
    const Json* name = quarrydon::find_member(answer, {"social", "me", "name"});
    if (name != nullptr && name->is_string()) signed_in.pilot = name->get<std::string>();
    return signed_in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > k_max_input) return 0;
    const bool sign_in = (data[0] & 1) == 0;
    const bool body_form = (data[0] & 2) == 0;
    constexpr std::size_t k_plain = std::size(k_statuses);
    constexpr std::size_t k_all = k_plain + std::size(k_raw_only_statuses);
    const std::size_t pick = data[1] % (body_form ? k_plain : k_all);
    const int status = pick < k_plain ? k_statuses[pick] : k_raw_only_statuses[pick - k_plain];
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
    if (body_form)
        answer += "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(rest.size()) + "\r\n\r\n";
    answer += rest;

    std::uint16_t port = 0;
    const int listen_fd = listener(port);
    std::thread server(serve_once, listen_fd, answer);

    quarrydon::AccountClient client(http_client());
    client.session.backend_url = "http://127.0.0.1:" + std::to_string(port);
    client.session.session_token = "fuzz-session";
    std::optional<quarrydon::SignedIn> signed_in;
    quarrydon::Result<void> result;
    if (sign_in) {
        auto entered = client.sign_in("pilot", "secret");
        if (entered)
            signed_in = std::move(*entered);
        else
            result = std::unexpected(entered.error());
    } else {
        result = client.confirm_session();
    }
    server.join();

    if (!result) {
        const std::string& message = result.error().message;
        check(quarrydon::is_valid_utf8(message), "a failure message is UTF-8");
        const bool expired = message == "Session expired. Please sign in.";
        check(expired == (result.error().kind == FailureKind::session_expired),
              "only an ended session has the session_expired kind");
        // In the raw form an informational status may be followed by the final one.
        check(!expired || (!sign_in && (status == 401 || status < 200)),
              "a session ends only on a 401 to a session request");
    }

    if (!body_form) {
        if (!result && !fixed_message(result.error().message))
            check(status < 200 || status > 299, "the service's own text only on a refusal");
        return 0;
    }

    // The body form: the outcome is fixed by the status and the body.
    if (status == 401 && !sign_in) {
        check(!result && result.error().message == "Session expired. Please sign in.",
              "a 401 to a session request ends the session, whatever its body");
        return 0;
    }
    const auto parsed = quarrydon::parse_json(rest);
    if (!parsed) {
        check(!result && result.error().message == "Invalid account service response",
              "a body that is not JSON is an invalid response");
        return 0;
    }
    if (status >= 200 && status <= 299) {
        if (!sign_in) {
            check(result.has_value(), "a success confirms the session");
            return 0;
        }
        const auto expected = expected_sign_in(*parsed);
        check(expected.has_value() == signed_in.has_value(),
              "a sign-in succeeds exactly when the answer names a registered account and a session");
        if (expected)
            check(signed_in->session_token == expected->session_token &&
                      signed_in->pilot == expected->pilot,
                  "a sign-in gives the answer's session and name");
        else
            check(result.error().message == expected.error().message,
                  "a sign-in answer that falls short says what it lacks");
        return 0;
    }
    check(!result.has_value(), "a refusal is a failure");
    const Json* error = quarrydon::find_member(*parsed, {"error"});
    if (error != nullptr && error->is_string())
        check(result.error().message == error->get<std::string>(),
              "a refusal with an \"error\" text shows that text");
    else
        check(result.error().message == "Account request failed",
              "a refusal without an \"error\" text is \"Account request failed\"");
    return 0;
}
