// The HTTP(S) client on libcurl (OpenSSL flavour). A request runs on an easy handle of its own
// while it lasts, so concurrent sends share nothing but the client's read-only options and root
// list. A client that keeps connections puts the handle aside afterwards with its connection
// cache, and the next request takes it up again: libcurl then reuses the open connection when
// the scheme, host, port and TLS settings match, and checks first that the server has not closed
// it. Handles are set aside rather than sharing one connection cache between them (libcurl's share
// object) because that cache is not safe across threads in the libcurl Debian ships.
//
// Trust: the only roots are the ones handed over in CURLOPT_CAINFO_BLOB (the Mozilla list built
// into the binary, or a test's own PEM). libcurl starts every handle with the file and folder
// compiled into it (/etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs on Debian), and it would
// still load that folder next to a blob, so both are set to null. With a blob imported libcurl
// never falls back to OpenSSL's default verify paths (the ones SSL_CERT_FILE and SSL_CERT_DIR
// steer); that fallback only exists in builds configured with --with-ca-fallback, and only when no
// roots were given at all.
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quarrydon {

// Generated at build time from the Mozilla roots (cmake/embed.cmake).
extern const unsigned char k_builtin_ca_bundle[];
extern const std::size_t k_builtin_ca_bundle_size;

namespace {

// libcurl's process-wide set-up (OpenSSL's with it). It must run once before any handle exists; a
// function-local static gives that, from whichever thread sends first (Debian's libcurl is built
// thread-safe, so no other thread need be stopped for it). It waits for the first request: a
// launcher that sends nothing never pages in the TLS library. It is never undone: the client may
// be used until the process ends.
CURLcode global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// One easy handle and the error buffer libcurl writes into. libcurl keeps a pointer to the buffer,
// so the owner never moves.
class CurlEasy {
public:
    CurlEasy() : handle_(curl_easy_init()) {
        error_[0] = '\0';
        if (handle_ != nullptr) set_code_ = curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
    }
    ~CurlEasy() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
    }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const { return handle_; }

    // Back to libcurl's defaults for the next request; the handle's open connections, its TLS
    // sessions and its name cache stay. Nothing set for the request before (a header list, a body,
    // the callbacks' data) is pointed to any more.
    void reset() {
        if (handle_ == nullptr) return;
        curl_easy_reset(handle_);
        error_[0] = '\0';
        set_code_ = curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_);
    }

    // Sets one option; after the first failure the rest are skipped and status() reports it.
    template <class T>
    void set(CURLoption option, T value) {
        if (set_code_ == CURLE_OK) set_code_ = curl_easy_setopt(handle_, option, value);
    }
    CURLcode status() const { return handle_ == nullptr ? CURLE_OUT_OF_MEMORY : set_code_; }

    // The buffer says what happened ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't
    // connect to server"); the code's own text is only the category.
    std::string message(CURLcode code) const {
        if (error_[0] != '\0') return error_;
        return curl_easy_strerror(code);
    }

private:
    CURL* handle_;
    CURLcode set_code_ = CURLE_OK;
    char error_[CURL_ERROR_SIZE];
};

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Space, tab and the line ends libcurl leaves on each header line.
constexpr std::string_view k_http_space = " \t\r\n";

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
        return equal_ignoring_ascii_case(header.first, name);
    });
}

// A header line that libcurl would split or reinterpret would let a value smuggle in a second
// header, so such a request is refused before anything is sent.
Result<void> check_header(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    const bool name_ok = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return c <= ' ' || c == ':' || c == ';' || c == '\x7f';
    });
    if (!name_ok) return fail("Invalid HTTP header name \"" + name + "\"");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return fail("Invalid value for HTTP header \"" + name + "\"");
    return {};
}

Result<HeaderList> build_header_list(const HttpRequest& request, bool post) {
    HeaderList list;
    const auto append = [&](const std::string& line) -> bool {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) return false;
        (void)list.release();  // head is the same list, now one longer
        list.reset(head);
        return true;
    };
    for (const auto& header : request.headers) {
        if (auto ok = check_header(header); !ok) return std::unexpected(ok.error());
        // "Name:" with nothing after it would tell libcurl to drop the header; "Name;" is its way
        // to send an empty value.
        const std::string line = trim(header.second, k_http_space).empty()
                                     ? header.first + ";"
                                     : header.first + ": " + header.second;
        if (!append(line)) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    if (post) {
        // For a POST libcurl would add a form Content-Type the caller did not ask for, and
        // "Expect: 100-continue" for larger bodies (a round trip of waiting, and servers that do
        // not answer it stall the request). An empty header removes each.
        if (!has_header(request.headers, "Content-Type") && !append("Content-Type:"))
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        if (!has_header(request.headers, "Expect") && !append("Expect:"))
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    return list;
}

// Loopback never goes through a proxy. Setting CURLOPT_NOPROXY makes libcurl ignore no_proxy from
// the environment, so the user's own list is kept by adding it here.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.0/8,::1";
    const char* from_env = std::getenv("no_proxy");
    if (from_env == nullptr || *from_env == '\0') from_env = std::getenv("NO_PROXY");
    if (from_env != nullptr && *from_env != '\0') {
        if (trim(from_env, k_http_space) == "*")
            return "*";  // libcurl only reads "*" as "no proxy at all" when it stands alone
        list += ",";
        list += from_env;
    }
    return list;
}

// What the callbacks fill in while a transfer runs.
struct Transfer {
    std::size_t max_body = 0;
    const HttpBodySink* sink = nullptr;
    HttpStream* stream = nullptr;
    long head_status = 0;        // from the status line of the answer being read
    bool head_complete = false;  // the blank line after a final (not 1xx) answer's head was read
    bool body_refused = false;   // wants_body said no: the transfer ends quietly
    HttpResponse response;
    std::optional<LauncherError> failure;  // ours; it wins over libcurl's "Failed writing..." text

    std::size_t abort(std::string message, FailureKind kind) {
        failure = LauncherError{std::move(message), kind};
        return CURL_WRITEFUNC_ERROR;
    }
};

// Neither callback may let an exception into libcurl's C frames.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    try {
        if (transfer.sink != nullptr) {
            if (auto written = (*transfer.sink)(std::string_view(data, length)); !written)
                return transfer.abort(std::move(written.error().message),
                                      FailureKind::body_refused);
            return length;
        }
        if (length > transfer.max_body - transfer.response.body.size())
            return transfer.abort("Response body too large", FailureKind::body_refused);
        transfer.response.body.append(data, length);
        return length;
    } catch (const std::bad_alloc&) {
        return transfer.abort(curl_easy_strerror(CURLE_OUT_OF_MEMORY), FailureKind::body_failed);
    } catch (const std::exception& error) {
        return transfer.abort(error.what(), FailureKind::body_failed);
    } catch (...) {
        return transfer.abort("Receiving the response failed", FailureKind::body_failed);
    }
}

// libcurl hands over every header line of every answer it reads, including interim ones
// (100 Continue, 103 Early Hints); a proxy's answer to CONNECT is kept from us. A status line
// starts a new answer, so what is left at the end belongs to the final one. Whether its body is
// wanted is asked as soon as its head is complete: a body that is not wanted is never waited for.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) noexcept {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    auto& headers = transfer.response.headers;
    try {
        if (line.starts_with("HTTP/")) {
            headers.clear();
            transfer.head_complete = false;
            transfer.head_status = 0;
            // "HTTP/1.1 404 Not Found": the three digits after the first space.
            if (const auto space = line.find(' '); space != std::string_view::npos) {
                for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') break;
                    transfer.head_status = transfer.head_status * 10 + (line[i] - '0');
                }
            }
        } else if (line == "\r\n" || line == "\n") {
            if (transfer.head_status >= 200) {
                transfer.head_complete = true;
                const HttpStream* stream = transfer.stream;
                if (stream != nullptr && stream->wants_body &&
                    !stream->wants_body(transfer.head_status, headers)) {
                    // Ends the transfer before any body byte; a redirect's target is worked out
                    // from the head alone (redirect_target), so the page it carries is not needed.
                    transfer.body_refused = true;
                    return 0;
                }
            }
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An obsolete folded continuation of the previous header's value.
            if (!headers.empty() && !trim(line, k_http_space).empty()) {
                auto& value = headers.back().second;
                value += value.empty() ? "" : " ";
                value += trim(line, k_http_space);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1), k_http_space)));
        }
        return length;
    } catch (...) {
        transfer.failure =
            LauncherError{curl_easy_strerror(CURLE_OUT_OF_MEMORY), FailureKind::no_answer};
        return 0;
    }
}

// libcurl's sockets are not close-on-exec; ours are, so a game started while a request runs does
// not inherit the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's one low-speed check (bytes a second, seconds) serving both the stall limit and the
// speed floor: a stall is less than one byte a second for the whole period, and silence is below
// any floor, so the floor's speed over the shorter period covers both.
std::optional<std::pair<long, long>> low_speed(std::optional<std::chrono::seconds> stall_limit,
                                               const std::optional<SpeedFloor>& floor) {
    const auto seconds = [](std::chrono::seconds period) {
        // libcurl reads 0 as "no check"; a period that short means "the shortest there is" here.
        return static_cast<long>(std::clamp<std::chrono::seconds::rep>(
            period.count(), 1, std::numeric_limits<long>::max()));
    };
    if (floor && floor->bytes_per_second > 0) {
        const long speed = static_cast<long>(
            std::min<std::size_t>(floor->bytes_per_second, std::numeric_limits<long>::max()));
        const auto period = stall_limit ? std::min(*stall_limit, floor->window) : floor->window;
        return std::pair{speed, seconds(period)};
    }
    if (stall_limit) return std::pair{1L, seconds(*stall_limit)};
    return std::nullopt;
}

// libcurl calls this often while data moves and about once a second while it waits (for a
// connection, for bytes), so an abort ends even a stalled transfer.
int on_progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

long limit_ms(std::chrono::milliseconds limit) {
    // libcurl reads 0 as "no limit"; a limit that small means "fail at once" here.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
}

}  // namespace

struct HttpClient::Shared {
    explicit Shared(HttpClientOptions options)
        : total_limit(options.total_limit),
          connect_limit(options.connect_limit),
          custom_roots(std::move(options.ca_bundle_pem)),
          stall_limit(options.stall_limit),
          speed_floor(options.speed_floor),
          abort(options.abort),
          keep_connections(options.keep_connections) {
        // give_back never allocates, so it can run from a destructor.
        idle.reserve(k_max_idle_handles);
    }

    std::optional<std::chrono::milliseconds> total_limit;
    std::optional<std::chrono::milliseconds> connect_limit;
    std::optional<std::string> custom_roots;  // PEM; the built-in list when absent
    std::optional<std::chrono::seconds> stall_limit;
    std::optional<SpeedFloor> speed_floor;
    const std::atomic<bool>* abort;
    bool keep_connections;

    // Handles between requests, each with the connections it keeps. Declared after the roots, so
    // they close before the roots their connections were verified with go away.
    mutable std::mutex idle_mutex;
    mutable std::vector<std::unique_ptr<CurlEasy>> idle;

    // A handle for one request: the one used last when there is one, so that requests one after
    // the other keep to the same connection.
    std::unique_ptr<CurlEasy> take_handle() const {
        if (keep_connections) {
            const std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                auto easy = std::move(idle.back());
                idle.pop_back();
                return easy;
            }
        }
        return std::make_unique<CurlEasy>();
    }

    // After the request: set aside with its connection, or closed. libcurl has already closed a
    // connection whose transfer failed or that the server asked to close.
    void give_back(std::unique_ptr<CurlEasy> easy) const noexcept {
        if (!keep_connections || easy->get() == nullptr) return;
        easy->reset();
        const std::lock_guard lock(idle_mutex);
        // Only requests that overlapped leave more than one; past a few, the extra ones close.
        if (idle.size() < k_max_idle_handles) idle.push_back(std::move(easy));
    }

    static constexpr std::size_t k_max_idle_handles = 4;

    // The body goes to sink when one is given, else into the response, up to max_body bytes.
    Result<HttpResponse> send(const HttpRequest& request, std::size_t max_body,
                              const HttpBodySink* sink, HttpStream* stream = nullptr) const;

    curl_blob roots() const {
        // CURL_BLOB_NOCOPY: the bytes outlive every handle, which copies what it needs per
        // connection.
        if (custom_roots)
            return {const_cast<char*>(custom_roots->data()), custom_roots->size(),
                    CURL_BLOB_NOCOPY};
        return {const_cast<unsigned char*>(k_builtin_ca_bundle), k_builtin_ca_bundle_size,
                CURL_BLOB_NOCOPY};
    }
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    return HttpClient(std::make_shared<const Shared>(std::move(options)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t max_body) const {
    return shared_->send(request, max_body, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBodySink& sink) const {
    return shared_->send(request, 0, &sink);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, HttpStream& stream) const {
    return shared_->send(request, 0, &stream.sink, &stream);
}

namespace {

// The URL libcurl is given, after the checks every request passes before anything is sent.
Result<std::string> checked_target(const HttpRequest& request) {
    const bool post = request.method == "POST";
    if (!post && request.method != "GET" && request.method != "HEAD")
        return fail("Unsupported HTTP method \"" + request.method + "\"");
    if (request.body && !post) return fail("A " + request.method + " request cannot carry a body");
    // libcurl gets the URL as a browser would read it, so the host it connects to is the host the
    // caller's checks saw (127.1 is 127.0.0.1, spaces and tabs are handled the same way).
    auto url = parse_url(request.url);
    if (!url) return std::unexpected(url.error());
    if (url->protocol != "http:" && url->protocol != "https:")
        return fail("Protocol \"" + url->protocol.substr(0, url->protocol.size() - 1) +
                    "\" not supported");
    return std::move(url->href);
}

// The method and its body. POSTFIELDS with an explicit size: the bytes go out as they are, NULs
// included. It is never null, even without a body: a POST with null POSTFIELDS makes libcurl read
// the body from stdin.
void set_method(CurlEasy& easy, const HttpRequest& request) {
    if (request.method == "HEAD") {
        easy.set(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        static const std::string no_body;
        const std::string& body = request.body ? *request.body : no_body;
        easy.set(CURLOPT_POST, 1L);
        easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        easy.set(CURLOPT_POSTFIELDS, body.data());
    } else {
        easy.set(CURLOPT_HTTPGET, 1L);
    }
}

// TLS 1.2 at least, every certificate check on, against roots and nothing else (also for an HTTPS
// proxy taken from the environment).
void set_roots(CurlEasy& easy, curl_blob* roots) {
    // TLS 1.0 and 1.1 are broken; no server the launcher talks to needs them.
    easy.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_CAINFO_BLOB, roots);
    easy.set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_PROXY_CAINFO_BLOB, roots);
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Where a 3xx answer points, as libcurl would report it: the first Location that is not empty,
// resolved against the URL asked for by libcurl's own URL parser. libcurl works this out only for
// a transfer that ran to its end, and a redirect whose page is not wanted ends at its head, so it
// is done here for every 3xx answer alike. A Location that cannot be resolved is kept as sent,
// again as libcurl does, and left for the caller's checks to refuse.
std::string redirect_target(const std::string& requested, const HttpResponse& response) {
    if (response.status < 300 || response.status > 399) return {};
    const auto location =
        std::find_if(response.headers.begin(), response.headers.end(), [](const auto& header) {
            return equal_ignoring_ascii_case(header.first, "Location") && !header.second.empty();
        });
    if (location == response.headers.end()) return {};
    const std::string& sent = location->second;
    const std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (url == nullptr ||
        curl_url_set(url.get(), CURLUPART_URL, requested.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, sent.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return sent;
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || resolved == nullptr)
        return sent;
    std::string target(resolved);
    curl_free(resolved);
    return target;
}

// The answer of a finished transfer to requested, or why there is none.
Result<HttpResponse> finish(CurlEasy& easy, CURLcode code, Transfer& transfer,
                            const std::string& requested) {
    const bool refused_body = transfer.body_refused && code == CURLE_WRITE_ERROR;
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (code != CURLE_OK && !refused_body)
        return fail(easy.message(code),
                    transfer.head_complete ? FailureKind::body_failed : FailureKind::no_answer);

    HttpResponse& response = transfer.response;
    if (const CURLcode info =
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
        info != CURLE_OK)
        return fail(curl_easy_strerror(info), FailureKind::body_failed);
    response.redirect_url = redirect_target(requested, response);
    return std::move(response);
}

}  // namespace

Result<HttpResponse> HttpClient::Shared::send(const HttpRequest& request, std::size_t max_body,
                                              const HttpBodySink* sink, HttpStream* stream) const {
    const auto no_answer = [](LauncherError error) {
        error.kind = FailureKind::no_answer;
        return std::unexpected(std::move(error));
    };
    if (const CURLcode code = global_init(); code != CURLE_OK)
        return no_answer(LauncherError{curl_easy_strerror(code)});
    auto target = checked_target(request);
    if (!target) return no_answer(target.error());
    // The list must outlive the handle, which keeps a pointer to it.
    auto header_list = build_header_list(request, request.method == "POST");
    if (!header_list) return no_answer(header_list.error());
    const std::string no_proxy = no_proxy_list();
    curl_blob ca_roots = roots();
    Transfer transfer;
    transfer.max_body = max_body;
    transfer.sink = sink;
    transfer.stream = stream;

    // Goes back (or closes) on every way out, after the answer has been read off it and before
    // the header list and the transfer it points to go away.
    struct Lease {
        const Shared& owner;
        std::unique_ptr<CurlEasy> handle;
        ~Lease() { owner.give_back(std::move(handle)); }
    } lease{*this, take_handle()};
    CurlEasy& easy = *lease.handle;
    easy.set(CURLOPT_URL, target->c_str());
    easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_FOLLOWLOCATION, 0L);
    easy.set(CURLOPT_NOSIGNAL, 1L);
    // Bodies arrive in pieces of up to 64 KiB (libcurl's default is 16 KiB): fewer, larger writes
    // for a streamed download.
    easy.set(CURLOPT_BUFFERSIZE, 65536L);
    if (total_limit) easy.set(CURLOPT_TIMEOUT_MS, limit_ms(*total_limit));
    if (const auto slowest = low_speed(stall_limit, speed_floor)) {
        easy.set(CURLOPT_LOW_SPEED_LIMIT, slowest->first);
        easy.set(CURLOPT_LOW_SPEED_TIME, slowest->second);
    }
    if (connect_limit) easy.set(CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*connect_limit));
    easy.set(CURLOPT_NOPROXY, no_proxy.c_str());
    easy.set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set_roots(easy, &ca_roots);
    set_method(easy, request);
    easy.set(CURLOPT_HTTPHEADER, header_list->get());
    easy.set(CURLOPT_WRITEFUNCTION, &on_body);
    easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    easy.set(CURLOPT_HEADERFUNCTION, &on_header);
    easy.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    easy.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    if (abort != nullptr) {
        easy.set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        easy.set(CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<std::atomic<bool>*>(abort)));
        easy.set(CURLOPT_NOPROGRESS, 0L);
    }
    if (const CURLcode code = easy.status(); code != CURLE_OK)
        return fail(easy.message(code), FailureKind::no_answer);

    if (abort != nullptr && abort->load())
        return fail(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK), FailureKind::no_answer);
    const CURLcode code = curl_easy_perform(easy.get());
    return finish(easy, code, transfer, *target);
}

}  // namespace quarrydon
