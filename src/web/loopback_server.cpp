#include "web/loopback_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/dispatch.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/unique_fd.hpp"
#include "web/action_names.hpp"
#include "web/answer_writer.hpp"
#include "web/request_reader.hpp"
#include "web/worker_pool.hpp"

namespace quarrydon {

// The page document, embedded at build time.
extern const unsigned char k_launcher_page[];
extern const std::size_t k_launcher_page_size;

namespace {

constexpr std::string_view k_invalid_request = R"({"error":"Invalid launcher request"})";
// An accept paused for want of descriptors or memory, and a worker thread that could not be
// started, are tried again after this long.
constexpr int k_accept_wait_ms = 30;
// Worker threads dispatch and talk to the account service; this is plenty.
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
    // Written when an answered action asked the run to close, so the gate looks at the close
    // flag at once instead of on a timer. An eventfd.
    UniqueFd wake;
    std::string expected_host;
    std::string token;
    std::string page_path;
    std::string page;
    SharedState state;
    std::shared_ptr<UpdateProgress> progress;
};

// Raised once, when serving ends. An action that gets the state only afterwards is dropped
// unanswered, as a request that came too late, so the workers' close waits only for the action
// that holds the state now; a writer waiting for room gives up at once.
class ServingEnd {
public:
    explicit ServingEnd(UniqueFd eventfd) : readable_(std::move(eventfd)) {}
    void raise() {
        raised_ = true;
        const std::uint64_t one = 1;
        (void)!::write(readable_.get(), &one, sizeof one);
    }
    bool raised() const { return raised_; }
    int fd() const { return readable_.get(); }  // readable once raised, and never drained

private:
    UniqueFd readable_;
    std::atomic<bool> raised_{false};
};

// An action's answer, written while the state stays locked. It is small enough to go out at once;
// a client that takes none of it still holds the state for no more than 3 s at a time.
void write_answer(int fd, std::string_view status, std::string_view content_type,
                  std::string_view body) {
    send_rest(fd, format_answer(status, content_type, body), 0);
}

// The answer to every request that never waits for the state: the page, "/progress" and every
// refusal. None of them blocks, so the serving thread gives them itself and they never queue
// behind actions that wait for the state. Nothing for an action.
std::optional<std::string> answer_without_state(const ServerContext& server,
                                                const Result<LauncherRequest>& request) {
    if (!request || request->host != server.expected_host)
        return format_answer("400 Bad Request", "application/json", k_invalid_request);
    if (request->method == "GET" && same_secret(request->path, server.page_path))
        return format_answer("200 OK", "text/html; charset=utf-8", server.page);
    if (request->method != "POST" || !same_secret(request->token, server.token))
        return format_answer("403 Forbidden", "application/json", k_invalid_request);
    if (request->path == "/progress") {
        // Only the progress lock, which the updater holds just while it replaces the text: this
        // answers while "/play" holds the state for its update.
        return format_answer("200 OK", "application/json",
                             to_json_text(Json{{"notice", server.progress->text()}}));
    }
    return std::nullopt;
}

// Answers an action, on a worker: waits for the state, however long another action holds it.
void answer_action(const ServerContext& server, const ServingEnd& end, const UniqueFd& connection,
                   LauncherRequest request) {
    const int fd = connection.get();
    bool closing = false;
    // Only here are names read: the rest of the launcher knows actions by their type.
    auto action = action_from_request(request.path, request.body);
    {
        // The state stays locked until the answer is written, so a "/close" reply always goes
        // out before the accept loop can see the flag and end the run.
        auto state = server.state->lock();
        if (end.raised()) return;
        auto reply = action ? dispatch(*state, std::move(*action)) : dispatch_unknown(*state);
        if (reply) {
            write_answer(fd, "200 OK", "application/json", to_json_text(reply->to_json()));
        } else {
            write_answer(fd, "400 Bad Request", "application/json",
                         to_json_text(Json{{"error", reply.error().message}}));
        }
        closing = state->close_requested;
    }
    // Unlocked: the gate that wakes can take the lock and see the close at once. Other answers
    // leave it asleep.
    if (closing) {
        const std::uint64_t one = 1;
        (void)!::write(server.wake.get(), &one, sizeof one);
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

// The gate: one thread (the one that serves) accepts connections and reads their requests,
// waiting on all of them at once, so a connection that sends slowly costs a descriptor and a
// buffer, never a thread. A request read in full that needs the state (an action) goes to the
// action workers, which may wait there for as long as another action holds it. Everything else
// (the page, "/progress", every refusal, a request that can never be read) the gate answers
// itself, as far as the socket takes it at once; the rare rest goes to the writers, a lane of
// their own that actions never occupy. Worker threads in all: at most 64.
constexpr std::size_t k_action_workers = 60;
constexpr std::size_t k_writers = 4;
// Writers only wait for room and send; this is plenty, sanitizer builds included.
constexpr std::size_t k_writer_stack = std::size_t{256} << 10;
// Connections being read at once. At the bound, the one that has waited longest makes room for
// the next, so a client that holds many open cannot keep the page out.
constexpr std::size_t k_max_reading = 512;

using Clock = std::chrono::steady_clock;

struct ReadingConnection {
    UniqueFd fd;
    RequestAssembler request;
    Clock::time_point accepted;
    Clock::time_point last_byte;
};

class Gate {
public:
    // end outlives the gate.
    Gate(UniqueFd listener, std::weak_ptr<const ServerContext> server, ServingEnd& end,
         const ServeLimits& limits)
        : listener_(std::move(listener)),
          server_(std::move(server)),
          end_(end),
          limits_(limits),
          actions_(k_action_workers, k_connection_stack),
          writers_(k_writers, k_writer_stack) {}

    // Waits until something happens (a connection, bytes, an answered action) or a deadline
    // comes, and handles it. Idle, it wakes once a second. Fails with the errno of an accept
    // failure that ends serving.
    Result<void> turn(int wake_fd) {
        const auto now = Clock::now();
        drop_expired(now);
        actions_.retry_start();
        writers_.retry_start();

        polls_.clear();
        const bool accepting = now >= accept_again_;
        polls_.push_back({wake_fd, POLLIN, 0});
        if (accepting) polls_.push_back({listener_.get(), POLLIN, 0});
        for (const auto& connection : reading_) polls_.push_back({connection.fd.get(), POLLIN, 0});
        if (::poll(polls_.data(), polls_.size(), wait_ms(now, accepting)) <= 0) {
            give_back_memory_when_idle();
            return {};
        }
        if (polls_[0].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd, &count, sizeof count);
        }

        // The connections first: accepting below may move them around.
        const std::size_t first = accepting ? 2 : 1;
        std::vector<std::size_t> done;
        for (std::size_t i = first; i < polls_.size(); ++i) {
            if (polls_[i].revents != 0 && read_from(reading_[i - first])) done.push_back(i - first);
        }
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            reading_.erase(reading_.begin() + static_cast<std::ptrdiff_t>(*it));
        if (accepting && polls_[1].revents != 0) return accept_waiting();
        return {};
    }

    // Returns once every worker has ended: the action that holds the state finishes (an account
    // request within its 10 s, an update within a second of a shutdown signal); the rest give up.
    void close() {
        end_.raise();
        actions_.close();
        writers_.close();
    }

private:
    // A burst of requests leaves its buffers freed but kept by the allocator, spread over the
    // arenas of worker threads that have ended since. Once nothing is being read or answered, that
    // memory goes back to the system, once per burst.
    void give_back_memory_when_idle() {
        if (memory_given_back_ || !reading_.empty() || actions_.threads() != 0 ||
            writers_.threads() != 0)
            return;
        malloc_trim(0);
        memory_given_back_ = true;
    }

    // Answers the connection, or hands it to an action worker when its request needs the state.
    void hand_over(UniqueFd connection, Result<LauncherRequest> request) {
        const auto server = server_.lock();
        if (!server) return;
        if (auto answer = answer_without_state(*server, request)) {
            send_soon(std::move(connection), std::move(*answer));
            return;
        }
        actions_.submit([server = server_, &end = end_, connection = std::move(connection),
                         request = std::move(*request)]() mutable {
            if (const auto serving = server.lock())
                answer_action(*serving, end, connection, std::move(request));
        });
    }

    // Sends what the socket takes now. A client that has not taken enough of what came before
    // gets the rest from a writer, who waits for room.
    void send_soon(UniqueFd connection, std::string answer) {
        std::size_t sent = 0;
        if (send_ready(connection.get(), answer, sent) != SendProgress::full) return;
        writers_.submit([&end = end_, connection = std::move(connection),
                         answer = std::move(answer), sent, stall = limits_.answer_stall] {
            send_rest(connection.get(), answer, sent, stall, end.fd());
        });
    }

    // Reads what has arrived; true once the connection has been answered or gone to a worker.
    bool read_from(ReadingConnection& connection) {
        char piece[1024];  // one receive, as RequestLimits::piece
        for (;;) {
            const ssize_t got = ::recv(connection.fd.get(), piece, sizeof piece, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (got <= 0) {
                hand_over(std::move(connection.fd),
                          fail(got == 0 ? "Connection closed before the request was complete"
                                        : "Receive failed"));
                return true;
            }
            connection.last_byte = Clock::now();
            auto added =
                connection.request.add(std::string_view(piece, static_cast<std::size_t>(got)));
            if (!added || *added) {
                hand_over(std::move(connection.fd),
                          added ? Result<LauncherRequest>(std::move(**added))
                                : Result<LauncherRequest>(std::unexpected(added.error())));
                return true;
            }
        }
    }

    // Until the next deadline: a connection's, the end of an accept pause, a retry for jobs that
    // found no thread; one second when there is none.
    int wait_ms(Clock::time_point now, bool accepting) const {
        auto next = now + std::chrono::seconds(1);
        const RequestLimits& limits = limits_.request;
        for (const auto& connection : reading_)
            next = std::min({next, connection.last_byte + limits.receive_timeout,
                             connection.accepted + limits.whole_request});
        if (!accepting) next = std::min(next, accept_again_);
        if (actions_.starved() || writers_.starved()) next = std::min(next, now + std::chrono::milliseconds(k_accept_wait_ms));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
    }

    // Connections that sent nothing for too long, or not all of their request in time.
    void drop_expired(Clock::time_point now) {
        const RequestLimits& limits = limits_.request;
        std::erase_if(reading_, [&](ReadingConnection& connection) {
            if (now - connection.last_byte < limits.receive_timeout &&
                now - connection.accepted < limits.whole_request)
                return false;
            hand_over(std::move(connection.fd), fail("Request not complete in time"));
            return true;
        });
    }

    Result<void> accept_waiting() {
        for (;;) {
            if (reading_.size() >= k_max_reading) {
                const auto oldest = std::min_element(
                    reading_.begin(), reading_.end(),
                    [](const auto& a, const auto& b) { return a.accepted < b.accepted; });
                reading_.erase(oldest);
            }
            const int fd =
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return {};
                if (!is_transient_accept_error(err)) return fail(system_error_text(err));
                // Out of descriptors or memory: a connection is pending, so the listener stays
                // readable; it waits a turn instead of spinning.
                if (err != EINTR && err != ECONNABORTED) {
                    accept_again_ = Clock::now() + std::chrono::milliseconds(k_accept_wait_ms);
                    return {};
                }
                continue;
            }
            const auto now = Clock::now();
            reading_.push_back({UniqueFd(fd), RequestAssembler(limits_.request), now, now});
            memory_given_back_ = false;
        }
    }

    UniqueFd listener_;  // non-blocking
    std::weak_ptr<const ServerContext> server_;
    ServingEnd& end_;
    ServeLimits limits_;
    WorkerPool actions_;  // answer actions, waiting for the state
    WorkerPool writers_;  // finish answers the socket could not take at once
    std::vector<ReadingConnection> reading_;
    std::vector<pollfd> polls_;
    Clock::time_point accept_again_{};
    bool memory_given_back_ = true;  // nothing has been allocated for connections since
};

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

Result<void> LoopbackServer::serve(const SharedState& state, const Announce& announce,
                                   const ServeLimits& limits) {
    std::shared_ptr<UpdateProgress> progress = state->lock()->progress;

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

    auto server = std::make_shared<ServerContext>();
    server->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!server->wake) return fail(system_error_text(errno));
    server->expected_host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    server->token = token->text;
    server->page_path = "/" + token->text + "/";
    server->page = page_with_token(token->text);
    server->state = state;
    server->progress = std::move(progress);
    announce(page_url(server->expected_host, *token));

    ServingEnd end(UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    if (end.fd() < 0) return fail(system_error_text(errno));

    // Only a worker with a request holds the server (and so the state), and the gate's close
    // waits for every worker: once serving ends, nothing of the server's runs on, and the state
    // is held where it was held before.
    const std::shared_ptr<const ServerContext> shared = std::move(server);
    Gate gate(std::move(listener), shared, end, limits);
    // A shutdown signal ends serving like an answered "/close", also while the game runs or an
    // action holds the state; it wakes the gate the same way.
    const ShutdownWake wake_on_signal(shared->wake.get());
    for (;;) {
        if (shutdown_requested()) {
            gate.close();
            return {};
        }
        // Only try the lock: an action may hold it for minutes. A close comes with a wake-up.
        if (auto locked = state->try_lock(); locked && (*locked)->close_requested) {
            gate.close();
            return {};
        }
        if (auto turned = gate.turn(shared->wake.get()); !turned) {
            gate.close();
            return turned;
        }
    }
}

}  // namespace quarrydon
