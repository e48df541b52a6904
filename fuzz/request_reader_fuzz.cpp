// Fuzz target for the page connection's request reader and the request-head parser under it.
// Each input is the raw byte stream a client sends. The target checks both against a small model
// of the rules they promise (written from those rules, not from their code), so a wrong accept or
// a wrong refusal is caught, not only a crash:
//   - parse_request_head on the whole input and on its head, with several field limits;
//   - read_request through a socketpair, once with the usual receive size and once with an odd one,
//     since how the bytes arrive must never change the answer.
// Any broken promise ends the run with __builtin_trap.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_head.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "web/request_reader.hpp"

namespace quarrydon {
namespace {

// Past what the reader can ever take in (head and body limits plus one receive), bigger inputs
// only cost time.
constexpr std::size_t k_max_input = 70000;

// Names the broken promise on stderr (the regression driver and libFuzzer both show it), then
// stops the run.
void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    __builtin_trap();
}

// ---- The model: a head as the grammar in http_head.hpp describes it ----

bool model_tchar(unsigned char c) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
    // Visible ASCII minus the delimiters.
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
           std::string_view::npos;
}

struct ModelHead {
    std::string_view method, target, version;
    std::vector<std::pair<std::string_view, std::string_view>> fields;  // values trimmed
};

// One pass over the bytes, a state per grammar element. No limit on the number of fields.
std::optional<ModelHead> model_parse(std::string_view text) {
    ModelHead head;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto crlf = [&] {
        if (i + 1 >= text.size() || text[i] != '\r' || text[i + 1] != '\n') return false;
        i += 2;
        return true;
    };

    // request-line = token SP target SP "HTTP/1." DIGIT CRLF
    std::size_t start = i;
    while (i < text.size() && model_tchar(at(i))) ++i;
    if (i == start || i >= text.size() || text[i] != ' ') return std::nullopt;
    head.method = text.substr(start, i - start);
    start = ++i;
    while (i < text.size() && at(i) > 0x20 && at(i) != 0x7F) ++i;
    if (i == start || i >= text.size() || text[i] != ' ') return std::nullopt;
    head.target = text.substr(start, i - start);
    start = ++i;
    if (text.size() - i < 8 || text.substr(i, 7) != "HTTP/1." || at(i + 7) < '0' || at(i + 7) > '9')
        return std::nullopt;
    head.version = text.substr(start, 8);
    i += 8;
    if (!crlf()) return std::nullopt;

    // *( token ":" value CRLF ) CRLF, value bytes: HTAB, SP, visible ASCII, 0x80 and above
    while (!crlf()) {
        start = i;
        while (i < text.size() && model_tchar(at(i))) ++i;
        if (i == start || i >= text.size() || text[i] != ':') return std::nullopt;
        const std::string_view name = text.substr(start, i - start);
        start = ++i;
        while (i < text.size() && (at(i) == '\t' || (at(i) >= 0x20 && at(i) != 0x7F))) ++i;
        std::size_t first = start, last = i;
        while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
        if (!crlf()) return std::nullopt;
        head.fields.emplace_back(name, text.substr(first, last - first));
    }
    if (i != text.size()) return std::nullopt;  // nothing may follow the empty line
    return head;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
        };
        if (lower(a[k]) != lower(b[k])) return false;
    }
    return true;
}

std::vector<std::string_view> all_values(const ModelHead& head, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : head.fields)
        if (same_name(key, name)) values.push_back(value);
    return values;
}

std::string first_utf8_value(const ModelHead& head, std::string_view name) {
    const auto values = all_values(head, name);
    if (values.empty() || !is_valid_utf8(values.front())) return {};
    return std::string(values.front());
}

// ---- parse_request_head against the model ----

bool inside(std::string_view part, std::string_view whole) {
    const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
    const auto p = reinterpret_cast<std::uintptr_t>(part.data());
    return p >= begin && p + part.size() <= begin + whole.size();
}

// The same bytes at the same place, not just equal text.
bool same_view(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

void check_head_parser(std::string_view text) {
    const auto model = model_parse(text);
    std::vector<std::size_t> limits = {0, 1, 24, std::numeric_limits<std::size_t>::max()};
    if (model) {
        limits.push_back(model->fields.size());
        if (!model->fields.empty()) limits.push_back(model->fields.size() - 1);
    }
    for (const std::size_t max_fields : limits) {
        const auto parsed = parse_request_head(text, max_fields);
        check(parsed.has_value() == (model && model->fields.size() <= max_fields),
              parsed ? "parse_request_head accepted a malformed head or too many fields"
                     : "parse_request_head refused a well-formed head");
        if (!parsed) continue;
        check(parsed->fields.size() <= max_fields, "more fields than max_fields");
        check(same_view(parsed->method, model->method) &&
                  same_view(parsed->target, model->target) &&
                  same_view(parsed->version, model->version),
              "request line parts are not where the grammar puts them");
        check(parsed->fields.size() == model->fields.size(), "wrong number of fields");
        for (std::size_t k = 0; k < parsed->fields.size(); ++k) {
            const auto& [name, value] = parsed->fields[k];
            check(inside(name, text) && inside(value, text),
                  "a field view points outside the head");
            check(same_view(name, model->fields[k].first) &&
                      same_view(value, model->fields[k].second),
                  "a field name or value is not where the grammar puts it");
        }
    }
}

// ---- read_request against the model ----

// Content-Length as request_reader.hpp promises to read it: digits with one optional leading "+";
// anything else, overflow included, is 0.
std::size_t model_content_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

struct Expected {
    std::string method, path, host, token;
    Json body;
};

std::optional<Expected> model_request(std::string_view input, const RequestLimits& limits) {
    const std::size_t head_end = input.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;  // too large or cut short
    const std::size_t head_length = head_end + 4;
    // The size limit counts every byte received by the time the head's end is seen, body bytes
    // that came in the same receive included. All of input is waiting in the socket, so each
    // receive takes a whole piece until the input runs out.
    const std::size_t pieces = (head_length + limits.piece - 1) / limits.piece;
    const std::size_t received = std::min(pieces * limits.piece, input.size());
    if (received > limits.max_head_bytes) return std::nullopt;
    const auto head = model_parse(input.substr(0, head_length));
    if (!head || head->fields.size() > limits.max_fields) return std::nullopt;

    Expected request;
    request.method = std::string(head->method);
    request.path = std::string(head->target);
    request.host = first_utf8_value(*head, "Host");
    request.token = first_utf8_value(*head, "X-Launcher-Token");
    const std::size_t length = model_content_length(first_utf8_value(*head, "Content-Length"));
    if (length > limits.max_body_bytes) return std::nullopt;
    // As for every field, the first occurrence counts: a transfer coding is refused, and so is
    // an origin other than the request's own host.
    const auto codings = all_values(*head, "Transfer-Encoding");
    if (!codings.empty() && !codings.front().empty()) return std::nullopt;
    const auto origins = all_values(*head, "Origin");
    if (!origins.empty() && !origins.front().empty() && origins.front() != "http://" + request.host)
        return std::nullopt;
    if (input.size() - head_length < length) return std::nullopt;  // closed before the body's end
    if (length == 0) {
        request.body = Json::object();
        return request;
    }
    const std::string_view body = input.substr(head_length, length);
    if (!Json::accept(body.begin(), body.end())) return std::nullopt;
    request.body = Json::parse(body.begin(), body.end());
    return request;
}

// Sends all of input into one end of a socketpair and reads it back with read_request. A single
// send normally fits; if the buffer fills, a thread sends the rest while the reader drains.
Result<LauncherRequest> read_through_socket(std::string_view input, const RequestLimits& limits) {
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);

    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::send(writer.get(), input.data() + sent, input.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            check(errno == EAGAIN || errno == EWOULDBLOCK, "send failed");
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::thread rest;
    if (sent < input.size()) {
        rest = std::thread([&writer, input, sent]() mutable {
            while (sent < input.size()) {
                const ssize_t n =
                    ::send(writer.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;  // the reader gave up and closed its end
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(writer.get(), SHUT_WR);
        });
    } else {
        ::shutdown(writer.get(), SHUT_WR);
    }

    auto request = read_request(reader.get(), limits);
    reader.reset();  // wakes a sender still waiting for room
    if (rest.joinable()) rest.join();
    return request;
}

void check_reader(std::string_view input, std::size_t piece) {
    RequestLimits limits;
    // As a rule everything is sent and the sending side shut before reading starts, so a receive
    // never waits; the time-out only guards against a stall.
    limits.receive_timeout = std::chrono::milliseconds(500);
    limits.piece = piece;

    const auto request = read_through_socket(input, limits);
    const auto expected = model_request(input, limits);
    if (request.has_value() != expected.has_value()) {
        std::fprintf(stderr, "read_request, receiving %zu bytes at a time: %s\n", piece,
                     request ? "accepted" : request.error().message.c_str());
        check(false, request ? "read_request accepted a request the rules refuse"
                             : "read_request refused a request the rules accept");
    }
    if (!request) return;

    const std::size_t head_length = input.find("\r\n\r\n") + 4;
    check(head_length <= limits.max_head_bytes, "accepted a head over the size limit");
    check(is_valid_utf8(request->host) && is_valid_utf8(request->token), "host or token not UTF-8");
    check(request->method == expected->method && request->path == expected->path,
          "method or path differs from the request line");
    check(request->host == expected->host && request->token == expected->token,
          "host or token differs from the first such field");
    check(request->body == expected->body, "body differs from the JSON sent");
}

}  // namespace
}  // namespace quarrydon

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarrydon;
    if (size > k_max_input) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    check_head_parser(input);
    // What read_request hands the parser: the bytes up to the first empty line.
    if (const std::size_t end = input.find("\r\n\r\n");
        end != std::string_view::npos && end + 4 < size)
        check_head_parser(input.substr(0, end + 4));

    check_reader(input, RequestLimits{}.piece);
    // An odd receive size: 61 divides neither limit, so a receive that runs past the end of the
    // head or the body ends somewhere else than with 1024.
    check_reader(input, 61);
    return 0;
}
