#include "game_mode.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "game_window.hpp"
#include "text.hpp"

namespace tarnovexilium {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The user data folder, found the launcher's way: XDG_STATE_HOME as it stands, even empty or
// relative (then under the working folder), else below HOME.
std::optional<fs::path> user_data_dir() {
    if (const char* state = std::getenv("XDG_STATE_HOME")) return fs::path(state) / "quarrydon";
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local/state/quarrydon";
    return std::nullopt;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

// The backend as the log shows it: without any user:password@ part.
std::string loggable_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::size_t authority = scheme_end + 3;
        const std::size_t authority_end = url.find_first_of("/?#", authority);
        const std::size_t at = url.substr(authority, authority_end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : authority_end - authority)
                                   .rfind('@');
        if (at != std::string_view::npos)
            return printable(std::string(url.substr(0, authority)) +
                             std::string(url.substr(authority + at + 1)));
    }
    return printable(url);
}

// Appends the run's line to game.log in one write, so that runs at the same time never mix.
void append_to_log(const std::string& line) {
    const auto dir = user_data_dir();
    if (!dir) {
        std::cerr << "tarnovexilium: no user data folder (set HOME): " << line << std::endl;
        return;
    }
    // The parents are the player's business; the folder itself is private whatever the umask, as
    // the launcher makes it, since the launcher refuses to use one that others may write to.
    std::error_code error;
    fs::create_directories(dir->parent_path(), error);
    (void)::mkdir(dir->c_str(), 0700);
    const fs::path log = *dir / "game.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string text = line + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::cerr << "tarnovexilium: cannot write " << printable(log.string()) << ": "
                  << system_error_text(errno) << std::endl;
    if (fd >= 0) ::close(fd);
}

// A whole number from lowest to highest, or nothing.
std::optional<long> whole_number(std::string_view text, long lowest, long highest) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// The first line of standard input without its newline; the launcher writes it and closes the
// pipe at once, so ten seconds is generous. Nothing when none comes.
std::optional<std::string> read_session_line() {
    constexpr std::size_t k_max_line = 4096;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.size() < k_max_line) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of input: what came so far is the line
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

// Tokens go into a header, so only visible ASCII may pass (no CR or LF to start another header).
bool usable_token(std::string_view token) {
    for (char c : token)
        if (c < '!' || c > '~') return false;
    return !token.empty();
}

struct CurlDeleter {
    void operator()(CURL* curl) const { ::curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { ::curl_slist_free_all(list); }
};

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The answer's body as libcurl hands it over. No exception may cross libcurl's frames, so running
// out of memory is noted here and reported after the transfer.
struct CollectedBody {
    std::string text;
    bool out_of_memory = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) noexcept {
    auto& body = *static_cast<CollectedBody*>(sink);
    const std::size_t length = size * count;
    if (body.text.size() + length > 64 * 1024) return 0;  // ends the transfer
    try {
        body.text.append(data, length);
    } catch (...) {  // std::bad_alloc, the only thing append throws below max_size()
        body.out_of_memory = true;
        return 0;  // ends the transfer
    }
    return length;
}

// GET <backend>/v1/hangar with the session. The pilot's name on success; otherwise why not.
Result<std::string> check_session(const std::string& backend, const std::string& token) {
    std::unique_ptr<CURL, CurlDeleter> curl(::curl_easy_init());
    if (!curl) return fail("cannot start the HTTP client");
    std::string base = backend;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/v1/hangar";
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        ::curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
    if (!headers) return fail("cannot start the HTTP client");
    CollectedBody body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* easy = curl.get();
    ::curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    ::curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https backend must speak TLS 1.2 or later, whatever the system's OpenSSL settings allow.
    ::curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    ::curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    ::curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    ::curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    ::curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    ::curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    ::curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
    ::curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    const CURLcode sent = ::curl_easy_perform(easy);
    if (body.out_of_memory) return fail("account service answer: out of memory");
    if (sent != CURLE_OK)
        return fail("account service unreachable: " +
                    printable(error[0] != '\0' ? error : ::curl_easy_strerror(sent)));
    long status = 0;
    ::curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const nlohmann::json answer = nlohmann::json::parse(body.text, nullptr, false);
    if (status < 200 || status > 299) {
        std::string why = "session refused: HTTP " + std::to_string(status);
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
            why += " (" + printable(answer["error"].get<std::string>()) + ")";
        return fail(why);
    }
    if (!answer.is_object()) return fail("session check answered without a JSON object");
    if (answer.contains("pilot") && answer["pilot"].is_string())
        return printable(answer["pilot"].get<std::string>());
    return std::string("(unnamed)");
}

// Waits up to seconds for SIGTERM or SIGINT (blocked since the start); the signal, or 0.
int wait_for_close(long seconds, const sigset_t& close_signals) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
        const auto part = std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole);
        const timespec timeout{static_cast<std::time_t>(whole.count()),
                               static_cast<long>(part.count())};
        const int signal = ::sigtimedwait(&close_signals, nullptr, &timeout);
        if (signal > 0) return signal;
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

}  // namespace

void log_refused_command_line(std::string_view why) {
    append_to_log(utc_now() + " game not started: " + printable(why));
}

int run_game(const GameOptions& options) {
    // Closing the game by signal is handled synchronously: the signals stay pending until the
    // demo wait takes them, so one that arrives during the session check is not lost.
    sigset_t close_signals;
    ::sigemptyset(&close_signals);
    ::sigaddset(&close_signals, SIGTERM);
    ::sigaddset(&close_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &close_signals, nullptr);

    std::string line = utc_now() + " game started; backend " + loggable_url(options.backend_url);
    // A run that ends other than by its demo (a refusal) says why on its error output as well.
    bool refused = true;
    const auto finish = [&](int status, std::string_view how) {
        append_to_log(line + "; " + std::string(how) + "; ended " + utc_now() +
                      " with exit status " + std::to_string(status));
        if (refused) std::cerr << "tarnovexilium: " << printable(how) << std::endl;
        return status;
    };

    // Standard input first: the launcher writes the session right after starting us, and a game
    // that ended before reading it would turn that write into an error on the launcher's side.
    const auto token = read_session_line();

    const auto asset_root = environment("BEVY_ASSET_ROOT");
    if (!asset_root) return finish(4, "no asset root: BEVY_ASSET_ROOT is not set");
    line += "; asset root " + printable(*asset_root);
    std::error_code error;
    if (!fs::is_directory(*asset_root, error))
        return finish(4, "no asset root: BEVY_ASSET_ROOT is not a folder");
    if (!fs::equivalent(*asset_root, fs::current_path(error), error))
        line += " (not the working folder " + printable(fs::current_path(error).string()) + ")";

    long demo_seconds = 30;
    if (auto text = environment("TARNOVEXILIUM_DEMO_SECONDS")) {
        const auto value = whole_number(*text, 0, 365L * 24 * 3600);
        if (!value) return finish(2, "TARNOVEXILIUM_DEMO_SECONDS is not a whole number of seconds");
        demo_seconds = *value;
    }
    int exit_status = 0;
    if (auto text = environment("TARNOVEXILIUM_EXIT_STATUS")) {
        const auto value = whole_number(*text, 0, 255);
        if (!value) return finish(2, "TARNOVEXILIUM_EXIT_STATUS is not a number from 0 to 255");
        exit_status = static_cast<int>(*value);
    }

    if (!token) return finish(3, "no session token on standard input");
    if (!usable_token(*token)) return finish(3, "the session token on standard input is unusable");
    if (::curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return finish(3, "cannot start the HTTP client");
    auto pilot = check_session(options.backend_url, *token);
    ::curl_global_cleanup();
    if (!pilot) return finish(3, pilot.error().message);
    line += "; pilot " + *pilot;

    refused = false;  // from here on the run ends as it should
    const auto closed_by = [](int signal) {
        return std::string("closed by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
    };
    const std::string demo_over = "demo over after " + std::to_string(demo_seconds) + " s";
    // With a display the game shows itself; without one (or when it cannot) it waits unseen.
    const WindowOutcome window = run_game_window(
        {*pilot, loggable_url(options.backend_url)}, std::chrono::seconds(demo_seconds),
        close_signals);
    switch (window.kind) {
    case WindowOutcome::Kind::signal:
        return finish(0, closed_by(window.signal));
    case WindowOutcome::Kind::left:
        return finish(0, "left by the player");
    case WindowOutcome::Kind::demo_over:
        return finish(exit_status, demo_over);
    case WindowOutcome::Kind::no_window:
        if (window.reason != "no display") line += "; no window (" + printable(window.reason) + ")";
        break;
    }
    if (const int signal = wait_for_close(demo_seconds, close_signals); signal != 0)
        return finish(0, closed_by(signal));
    return finish(exit_status, demo_over);
}

}  // namespace tarnovexilium
