#include "account_service.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "local_http_server.hpp"
#include "login_throttle.hpp"
#include "peer_user.hpp"
#include "release_files.hpp"
#include "secrets.hpp"
#include "slots.hpp"
#include "text.hpp"

namespace tarnovexilium {
namespace {

using json = nlohmann::json;

// Bodies the interface uses are a few hundred bytes; nothing legitimate comes near this.
constexpr std::size_t k_max_body = 16 * 1024;

// Password hashes made or checked at once: each takes 32 MiB at the default cost, whatever the
// number of connections being handled.
constexpr std::size_t k_hashing_at_once = 4;

// The service's own user's failed sign-ins whose answer may wait out its delay at once, each
// holding a connection thread meanwhile. A guesser need not wait for the answer (no answer yet
// means a wrong password), so without this bound its attempts could keep every thread asleep; a
// failure beyond these is answered at once. (Other users' failures wait on the few threads their
// connections are limited to.)
constexpr std::size_t k_delayed_answers_at_once = LocalHttpServer::k_connection_threads / 2;

constexpr std::string_view k_wrong_sign_in = "Wrong username or password.";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "application/json", with or without parameters ("; charset=utf-8"); the media type's letter
// case does not matter.
bool is_json_media_type(std::string_view value) {
    std::string_view type = value.substr(0, value.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.front())) type.remove_prefix(1);
    while (!type.empty() && blank(type.back())) type.remove_suffix(1);
    return equal_ignoring_ascii_case(type, "application/json");
}

// Whether the request comes with a body: a length other than zero, a transfer coding, or no
// length on a method that takes a body.
bool carries_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    if (req.has_header("Content-Length")) {
        const std::string length = req.get_header_value("Content-Length");
        return length.empty() || length.find_first_not_of('0') != std::string::npos;
    }
    return req.method != "GET" && req.method != "HEAD";
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view message) {
    reply(res, status, {{"error", message}});
}

// A failure of the service itself: the details go to standard error (they never hold a secret),
// the player gets a short answer.
void internal_failure(httplib::Response& res, std::string_view what, const Failure& failure) {
    std::cerr << "tarnovexilium: " << what << ": " << printable(failure.message) << std::endl;
    refuse(res, 500, "The account service failed. Please retry.");
}

// The request body as a JSON object whose named members are all strings; otherwise the 400 answer
// has been written.
std::optional<json> read_body(const httplib::Request& req, httplib::Response& res,
                              std::initializer_list<std::string_view> string_members) {
    if (!count_code_points(req.body)) {
        refuse(res, 400, "Text must be valid UTF-8.");
        return std::nullopt;
    }
    json body = json::parse(req.body, nullptr, false);
    bool ok = body.is_object();
    for (std::string_view member : string_members) {
        if (!ok) break;
        const auto found = body.find(member);
        ok = found != body.end() && found->is_string();
    }
    if (!ok) {
        std::string expected = "Send a JSON object";
        for (std::string_view member : string_members)
            expected += (member == *string_members.begin() ? " with \"" : " and \"") +
                        std::string(member) + "\"";
        refuse(res, 400, expected + ".");
        return std::nullopt;
    }
    return body;
}

// The credential after "Bearer " (the scheme's letter case does not matter), or nothing.
std::optional<std::string> bearer(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    if (value.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(value[i]))) != scheme[i])
            return std::nullopt;
    return value.substr(scheme.size());
}

std::optional<std::string_view> username_problem(std::string_view name) {
    const auto length = count_code_points(name);
    if (!length || *length < 3 || *length > 20) return "Usernames are 3 to 20 characters.";
    if (has_control_characters(name)) return "Usernames cannot contain control characters.";
    return std::nullopt;
}

std::optional<std::string_view> password_problem(std::string_view password) {
    const auto length = count_code_points(password);
    if (!length || *length < 10 || *length > 128) return "Passwords are 10 to 128 characters.";
    return std::nullopt;
}

json signed_in(const std::string& session_token, const std::string& name) {
    return {{"session_token", session_token},
            {"social", {{"me", {{"name", name}, {"registered", true}}}}}};
}

}  // namespace

struct AccountService::Impl {
    Impl(Store& s, ServiceSettings settings_)
        : store(s),
          settings(std::move(settings_)),
          server(settings.request_deadline,
                 [](std::string_view remote_addr, int remote_port, std::string_view local_addr,
                    int local_port) {
                     return loopback_peer_user(remote_addr, remote_port, local_addr, local_port);
                 }),
          throttle(settings.failed_login_delay, settings.longest_failed_login_delay) {}

    Store& store;
    ServiceSettings settings;
    // Unknown names are checked against this hash, so that a sign-in takes as long whether or not
    // the name exists.
    PasswordHash unknown_name_hash;
    LocalHttpServer server;
    std::thread listener;
    std::atomic<bool> listener_ended{false};
    // "127.0.0.1:PORT" once bound: the one Host header answered.
    std::string own_host;
    LoginThrottle throttle;
    Slots hashing{k_hashing_at_once};
    Slots delayed_answers{k_delayed_answers_at_once};
    // Set once the service is told to stop; wakes the answers waiting out a delay.
    std::mutex stop_mutex;
    std::condition_variable stop_requested;
    bool stopping = false;

    void halt() {
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_requested.notify_all();
        server.stop();
    }

    // Waits until the time, or until the service is told to stop.
    void wait_until(LoginThrottle::Clock::time_point until) {
        std::unique_lock lock(stop_mutex);
        stop_requested.wait_until(lock, until, [this] { return stopping; });
    }

    Result<PasswordHash> hash(std::string_view password, Lane lane) {
        HeldSlot place(hashing, lane);
        return hash_password(password, settings.password_params);
    }
    Result<bool> verify(std::string_view password, const PasswordHash& stored, Lane lane) {
        HeldSlot place(hashing, lane);
        return verify_password(password, stored);
    }

    // Whose the request being answered is: the service's own user's, or anyone else's (also
    // when the user cannot be found, e.g. the client has already closed its end).
    static Lane request_lane() { return LocalHttpServer::current_lane(); }

    // Refuses a request not meant for this service: another Host (a web page reaching 127.0.0.1
    // under a name of its own), or a body that does not say it is JSON (a cross-site form).
    // Runs before the body is read.
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != own_host) {
            refuse(res, 400, "Requests must be addressed to " + own_host + ".");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (carries_body(req) && (req.get_header_value_count("Content-Type") != 1 ||
                                  !is_json_media_type(req.get_header_value("Content-Type")))) {
            refuse(res, 400, "Send the body as JSON, with \"Content-Type: application/json\".");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(settings.now().time_since_epoch())
            .count();
    }
    std::int64_t session_expiry() const { return now() + settings.session_lifetime.count(); }

    // A new session token for the client, and the digest that is all the store keeps of it.
    struct NewSession {
        std::string token;
        Sha256Digest digest;
    };
    Result<NewSession> new_session() const {
        auto token = random_token();
        if (!token) return std::unexpected(token.error());
        const Sha256Digest digest = sha256(*token);
        return NewSession{std::move(*token), digest};
    }

    // The account of the request's bearer session; otherwise the 401 (or 500) has been written.
    std::optional<Account> session_account(const httplib::Request& req, httplib::Response& res) {
        const auto token = bearer(req);
        if (token && !token->empty()) {
            auto account = store.session_account(sha256(*token), now());
            if (!account) {
                internal_failure(res, "Session lookup", account.error());
                return std::nullopt;
            }
            if (*account) return std::move(**account);
        }
        refuse(res, 401, "Session expired.");
        return std::nullopt;
    }

    void register_account(const httplib::Request& req, httplib::Response& res) {
        if (settings.releases.empty() &&
            !same_secret(req.get_header_value("X-Local-Registration"), settings.registration_token))
            return refuse(res, 403, "New accounts can only be created from the launcher.");
        const auto body = read_body(req, res, {"password", "username"});
        if (!body) return;
        const std::string& name = (*body)["username"].get_ref<const std::string&>();
        const std::string& password = (*body)["password"].get_ref<const std::string&>();
        if (const auto problem = username_problem(name)) return refuse(res, 400, *problem);
        if (const auto problem = password_problem(password)) return refuse(res, 400, *problem);

        auto hash = this->hash(password, request_lane());
        if (!hash) return internal_failure(res, "Hash password", hash.error());
        auto session = new_session();
        if (!session) return internal_failure(res, "New session", session.error());
        auto created = store.create_account(name, *hash, session->digest, session_expiry());
        if (!created) return internal_failure(res, "Create account", created.error());
        if (!*created) return refuse(res, 409, "That username is taken.");
        reply(res, 200, signed_in(session->token, name));
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        const auto body = read_body(req, res, {"password", "username"});
        if (!body) return;
        const std::string& name = (*body)["username"].get_ref<const std::string&>();
        const std::string& password = (*body)["password"].get_ref<const std::string&>();

        const Lane lane = request_lane();
        // Checks for one name run one at a time, in the order they came within each lane; the
        // turn is held only for the check, never while a failed attempt's answer waits.
        std::optional<Account> signed_in_as;
        std::chrono::milliseconds answer_delay{0};
        {
            LoginThrottle::Turn turn = throttle.wait_turn(name, lane);
            auto account = store.find_account(name);
            if (!account) return internal_failure(res, "Find account", account.error());
            // An unknown name costs a check as long as a known one's.
            auto matches =
                verify(password, *account ? (*account)->password : unknown_name_hash, lane);
            if (!matches) return internal_failure(res, "Check password", matches.error());
            if (*account && *matches) {
                turn.succeeded();
                signed_in_as = std::move(**account);
            } else {
                answer_delay = turn.failed(LoginThrottle::Clock::now());
            }
        }
        if (!signed_in_as) {
            // Another user's failure waits on one of the few threads other users' connections
            // may hold; the own user's needs one of the places for delayed answers.
            if (lane == Lane::other) {
                wait_until(LoginThrottle::Clock::now() + answer_delay);
            } else if (delayed_answers.try_take()) {
                wait_until(LoginThrottle::Clock::now() + answer_delay);
                delayed_answers.give_back();
            }
            return refuse(res, 401, k_wrong_sign_in);
        }
        const Account& found = *signed_in_as;

        if (needs_rehash(found.password, settings.password_params)) {
            // The cost parameters have changed since this hash was made; only now, with the
            // password at hand, can it be made again. Failing here still lets the player in.
            auto rehashed = hash(password, lane);
            Result<void> saved = rehashed ? store.set_password(found.id, *rehashed)
                                          : Result<void>(std::unexpected(rehashed.error()));
            if (!saved)
                std::cerr << "tarnovexilium: Rehash password: " << printable(saved.error().message)
                          << std::endl;
        }
        auto session = new_session();
        if (!session) return internal_failure(res, "New session", session.error());
        if (auto added = store.add_session(found.id, session->digest, session_expiry(), now());
            !added)
            return internal_failure(res, "Add session", added.error());
        reply(res, 200, signed_in(session->token, found.name));
    }

    void change_password(const httplib::Request& req, httplib::Response& res) {
        const auto account = session_account(req, res);
        if (!account) return;
        const auto body = read_body(req, res, {"current", "password"});
        if (!body) return;
        const std::string& current = (*body)["current"].get_ref<const std::string&>();
        const std::string& password = (*body)["password"].get_ref<const std::string&>();
        if (const auto problem = password_problem(password)) return refuse(res, 400, *problem);

        const Lane lane = request_lane();
        auto matches = verify(current, account->password, lane);
        if (!matches) return internal_failure(res, "Check password", matches.error());
        if (!*matches) return refuse(res, 403, "Current password is wrong.");

        auto hash = this->hash(password, lane);
        if (!hash) return internal_failure(res, "Hash password", hash.error());
        auto session = new_session();
        if (!session) return internal_failure(res, "New session", session.error());
        if (auto changed =
                store.change_password(account->id, *hash, session->digest, session_expiry());
            !changed)
            return internal_failure(res, "Change password", changed.error());
        reply(res, 200, {{"session_token", session->token}});
    }

    void logout(const httplib::Request& req, httplib::Response& res) {
        if (!session_account(req, res)) return;
        if (!read_body(req, res, {})) return;
        // session_account found a bearer token, so there is one.
        auto ended = store.end_session(sha256(bearer(req).value_or("")), now());
        if (!ended) return internal_failure(res, "End session", ended.error());
        // A second sign-out racing this one may have ended the session first.
        if (!*ended) return refuse(res, 401, "Session expired.");
        reply(res, 200, json::object());
    }

    void hangar(const httplib::Request& req, httplib::Response& res) {
        const auto account = session_account(req, res);
        if (!account) return;
        reply(res, 200,
              {{"pilot", account->name},
               {"credits", 1250},
               {"season", "Ashfall"},
               {"mechs",
                {{{"name", "Warden"}, {"class", "medium"}, {"loadout", {"autocannon", "smoke"}}},
                 {{"name", "Skiff"}, {"class", "light"}, {"loadout", {"laser", "jump jets"}}}}}});
    }

    void shutdown(const httplib::Request& req, httplib::Response& res) {
        const auto token = bearer(req);
        if (!token || !same_secret(*token, settings.shutdown_token))
            return refuse(res, 403, "Not allowed.");
        reply(res, 200, json::object());
        res.set_header("Connection", "close");
        // The listening socket closes now; this answer is still written before the service's
        // threads are joined.
        halt();
    }
};

AccountService::AccountService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccountService::~AccountService() {
    stop();
    wait();
}

Result<std::unique_ptr<AccountService>> AccountService::create(Store& store,
                                                               ServiceSettings settings) {
    auto impl = std::make_unique<Impl>(store, std::move(settings));
    auto unknown = random_token();
    if (!unknown) return std::unexpected(unknown.error());
    auto hash = hash_password(*unknown, impl->settings.password_params);
    if (!hash) return std::unexpected(hash.error());
    impl->unknown_name_hash = std::move(*hash);

    httplib::Server& server = impl->server;
    Impl* self = impl.get();
    // LocalHttpServer bounds the connections and their time; every answer closes its connection.
    server.set_payload_max_length(k_max_body);
    // Replaces the library's default options, which include SO_REUSEPORT: no other process may
    // bind this port beside us.
    server.set_socket_options([](socket_t sock) noexcept {
        const int on = 1;
        (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });

    using Request = const httplib::Request&;
    using Response = httplib::Response&;
    const auto route = [self](void (Impl::*handler)(Request, Response)) {
        return [self, handler](Request req, Response res) { (self->*handler)(req, res); };
    };
    server.Post("/v1/auth/register", route(&Impl::register_account));
    server.Post("/v1/auth/login", route(&Impl::login));
    server.Post("/v1/auth/password", route(&Impl::change_password));
    server.Post("/v1/auth/logout", route(&Impl::logout));
    server.Get("/v1/hangar", route(&Impl::hangar));
    server.Post("/v1/local/shutdown", route(&Impl::shutdown));
    server.set_pre_routing_handler(
        [self](Request req, Response res) { return self->screen(req, res); });
    if (!impl->settings.releases.empty()) {
        auto files = ReleaseFiles::open(impl->settings.releases);
        if (!files) return std::unexpected(files.error());
        // The library answers HEAD with its GET routes.
        server.Get(R"(/releases/[\s\S]*)", [files = std::move(*files)](Request req, Response res) {
            files->answer(req, res);
        });
    }

    // The library catches what a route throws and hands it to the exception handler below; it
    // calls these two handlers outside any such catch, so they let nothing escape.
    // Answers the library makes itself (no route, body too large, unreadable request) get a JSON
    // body too; answers the routes made already have one.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](Request, Response res) noexcept {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            try {
                switch (res.status) {
                case 404:
                    refuse(res, 404, "Not found");
                    break;
                case 413:
                    refuse(res, 413, "Request too large.");
                    break;
                default:
                    refuse(res, res.status, "Bad request.");
                    break;
                }
            } catch (...) {  // out of memory: the library's own answer, without a body
                return httplib::Server::HandlerResponse::Unhandled;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](Request, Response res, std::exception_ptr thrown) noexcept {
        try {
            try {
                if (thrown) std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                std::cerr << "tarnovexilium: request failed: " << printable(e.what()) << std::endl;
            } catch (...) {  // not a std::exception: nothing to log
            }
            refuse(res, 500, "The account service failed. Please retry.");
        } catch (...) {  // out of memory: a bare 500
            res.status = 500;
        }
    });
    return std::unique_ptr<AccountService>(new AccountService(std::move(impl)));
}

Result<int> AccountService::bind(int port) {
    errno = 0;
    const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                                : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound > 0) {
        impl_->own_host = "127.0.0.1:" + std::to_string(bound);
        return bound;
    }
    // The library reports only that it failed; errno still holds the socket call's reason.
    const int error = errno;
    return fail("Cannot listen on 127.0.0.1 port " + std::to_string(port) +
                (error != 0 ? ": " + system_error_text(error) : std::string()));
}

void AccountService::start() {
    Impl* impl = impl_.get();
    impl->listener = std::thread([impl] {
        (void)impl->server.listen_after_bind();
        impl->listener_ended = true;
    });
    // stop() only takes effect once the server is listening, so start() returns only then.
    while (!impl->server.is_running() && !impl->listener_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AccountService::stop() { impl_->halt(); }

void AccountService::wait() {
    if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace tarnovexilium
