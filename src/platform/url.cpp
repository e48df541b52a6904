// Absolute URL parsing by the WHATWG URL rules, without a base URL and without a state override.
// The input is walked byte by byte: every delimiter the parser looks for is ASCII, and every byte
// of a multi-byte UTF-8 sequence is percent-encoded by all encode sets, so working on bytes gives
// the same result as working on code points once the input is known to be valid UTF-8.
//
// The parser is a small class with one member function per state of the URL state machine. The
// states share the record being built, one buffer, three flags and the cursor, which some of them
// move (the authority state moves it back to reread the host as a host); the class holds just that,
// so each state is a short function under its own name and Parser::run, which drives them, is a
// few lines. Host parsing (IPv4, IPv6, opaque), serialisation and percent-encoding are plain
// functions; domain to ASCII is platform/idna's.
#include "platform/url.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/idna.hpp"
#include "platform/text.hpp"

namespace quarrydon {
namespace {

constexpr int k_eof = -1;

// The byte at input[i] as unsigned char, or k_eof past the end.
int byte_at(std::string_view input, std::size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof;
}

// c is an ASCII hex digit.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ---- percent-encoding --------------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    const auto in = [b](std::string_view chars) {
        return chars.find(static_cast<char>(b)) != std::string_view::npos;
    };
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return in(" \"<>`");
    case EncodeSet::query:
        return in(" \"#<>");
    case EncodeSet::special_query:
        return in(" \"#<>'");
    case EncodeSet::path:
        return in(" \"#<>?^`{}");
    case EncodeSet::userinfo:
        return in(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
    const auto b = static_cast<unsigned char>(c);
    if (!needs_encoding(b, set)) {
        out.push_back(c);
        return;
    }
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}


// ---- hosts -------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char c) {
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

struct Host {
    UrlHostKind kind = UrlHostKind::none;
    std::string text;  // domain or opaque host
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// Returns the number, or nullopt for failure. Values past 2^32 are held at 2^32: every caller
// refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    std::uint64_t radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        const bool ok = radix == 16   ? is_ascii_hex_digit(c)
                        : radix == 10 ? is_ascii_digit(c)
                                      : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + static_cast<std::uint64_t>(hex_value(c)),
                                        1ull << 32);
    }
    return value;
}

bool ends_in_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<Host> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    Host host;
    host.kind = UrlHostKind::ipv4;
    host.ipv4 = static_cast<std::uint32_t>(ipv4);
    return host;
}

// The dotted IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"), read from input[p] to the end into
// address[piece] and the piece after it. False unless it is four decimal numbers, each at most 255
// and without a leading zero.
bool parse_ipv4_in_ipv6(std::string_view input, std::size_t p,
                        std::array<std::uint16_t, 8>& address, std::size_t& piece) {
    if (piece > 6) return false;
    const auto at = [&](std::size_t i) { return byte_at(input, i); };
    int numbers_seen = 0;
    while (at(p) != k_eof) {
        if (numbers_seen > 0) {
            if (at(p) == '.' && numbers_seen < 4)
                ++p;
            else
                return false;
        }
        if (!is_ascii_digit(at(p))) return false;
        std::optional<unsigned> v4;
        while (is_ascii_digit(at(p))) {
            const auto number = static_cast<unsigned>(at(p) - '0');
            if (!v4)
                v4 = number;
            else if (*v4 == 0)
                return false;
            else
                v4 = *v4 * 10 + number;
            if (*v4 > 255) return false;
            ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    return numbers_seen == 4;
}

// The pieces read after "::" (from compress up to pieces) move to the end of the address; the ones
// they leave stay zero.
void expand_compression(std::array<std::uint16_t, 8>& address, std::size_t compress,
                        std::size_t pieces) {
    std::size_t swaps = pieces - compress;
    std::size_t piece = 7;
    while (piece != 0 && swaps > 0) {
        std::swap(address[piece], address[compress + swaps - 1]);
        --piece;
        --swaps;
    }
}

std::optional<Host> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return byte_at(input, i); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != k_eof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0 || !parse_ipv4_in_ipv6(input, p - length, address, piece))
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == k_eof) return std::nullopt;
        } else if (at(p) != k_eof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress)
        expand_compression(address, *compress, piece);
    else if (piece != 8)
        return std::nullopt;
    Host host;
    host.kind = UrlHostKind::ipv6;
    host.ipv6 = address;
    return host;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
    Host host;
    host.kind = input.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
    for (char c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_encoded(host.text, c, EncodeSet::c0_control);
    }
    return host;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(input);
    const std::string domain = percent_decode(input);
    // A domain whose bytes are not UTF-8 decodes with U+FFFD in it, which the mapping refuses.
    if (!is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii || std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point))
        return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    Host host;
    host.kind = UrlHostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

// The first longest run of two or more zero pieces is written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        for (unsigned v = pieces[i];; v >>= 4) {
            hex.insert(hex.begin(), digits[v & 0xF]);
            if (v < 16) break;
        }
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::string serialize_host(const Host& host) {
    switch (host.kind) {
    case UrlHostKind::ipv4:
        return std::to_string(host.ipv4 >> 24) + '.' + std::to_string((host.ipv4 >> 16) & 0xFF) +
               '.' + std::to_string((host.ipv4 >> 8) & 0xFF) + '.' +
               std::to_string(host.ipv4 & 0xFF);
    case UrlHostKind::ipv6:
        return serialize_ipv6(host.ipv6);
    case UrlHostKind::domain:
    case UrlHostKind::opaque:
        return host.text;
    case UrlHostKind::empty:
    case UrlHostKind::none:
        return "";
    }
    return "";
}

// ---- the parser --------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && starts_with_ignoring_ascii_case(s, "%2e"));
}

bool is_double_dot(std::string_view s) {
    const std::string lower = ascii_lowercase(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;             // the path when opaque_path
    std::vector<std::string> path;  // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }
};

Host empty_host() { return Host{UrlHostKind::empty, {}, 0, {}}; }

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// What a state did with the byte at the cursor.
enum class Step {
    advance,  // done with it: the cursor moves on (or, at the end of the input, parsing ends)
    repeat,   // the state it switched to reads the byte at the cursor again
    fail,     // the input is not a URL
};

// Runs the state machine over input, which has already lost its surrounding C0 controls and
// spaces and all its tabs and newlines.
class Parser {
public:
    explicit Parser(std::string_view input) : input_(input) {}

    std::optional<UrlRecord> run();

private:
    Step run_state(int c);

    Step scheme_start_state(int c);
    Step scheme_state(int c);
    Step special_authority_slashes_state(int c);
    Step special_authority_ignore_slashes_state(int c);
    Step path_or_authority_state(int c);
    Step authority_state(int c);
    Step host_state(int c);
    Step port_state(int c);
    Step file_state(int c);
    Step file_slash_state(int c);
    Step file_host_state(int c);
    Step path_start_state(int c);
    Step path_state(int c);
    Step opaque_path_state(int c);
    Step query_state(int c);
    Step fragment_state(int c);

    // The bytes after the cursor start with s.
    bool remaining_starts_with(std::string_view s) const {
        return p_ < input_.size() && input_.substr(p_ + 1).starts_with(s);
    }
    // The end of the input, or a byte that ends a host, a port or a path segment.
    bool at_delimiter(int c) const {
        return c == k_eof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
    }
    void begin_query() {
        url_.query.emplace();
        state_ = State::query;
    }
    void begin_fragment() {
        url_.fragment.emplace();
        state_ = State::fragment;
    }
    bool take_host();
    bool take_port();
    void take_path_segment(bool slash);

    std::string_view input_;
    std::size_t p_ = 0;  // the cursor
    State state_ = State::scheme_start;
    UrlRecord url_;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::optional<UrlRecord> Parser::run() {
    for (;;) {
        const int c = byte_at(input_, p_);
        const Step step = run_state(c);
        if (step == Step::fail) return std::nullopt;
        if (step == Step::repeat) continue;
        if (c == k_eof) return std::move(url_);
        ++p_;
    }
}

Step Parser::run_state(int c) {
    switch (state_) {
    case State::scheme_start:
        return scheme_start_state(c);
    case State::scheme:
        return scheme_state(c);
    case State::special_authority_slashes:
        return special_authority_slashes_state(c);
    case State::special_authority_ignore_slashes:
        return special_authority_ignore_slashes_state(c);
    case State::path_or_authority:
        return path_or_authority_state(c);
    case State::authority:
        return authority_state(c);
    case State::host:
        return host_state(c);
    case State::port:
        return port_state(c);
    case State::file:
        return file_state(c);
    case State::file_slash:
        return file_slash_state(c);
    case State::file_host:
        return file_host_state(c);
    case State::path_start:
        return path_start_state(c);
    case State::path:
        return path_state(c);
    case State::opaque_path:
        return opaque_path_state(c);
    case State::query:
        return query_state(c);
    case State::fragment:
        return fragment_state(c);
    }
    return Step::fail;
}

Step Parser::scheme_start_state(int c) {
    if (!is_ascii_alpha(c))
        return Step::fail;  // no scheme, and there is no base URL to fall back on
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
    state_ = State::scheme;
    return Step::advance;
}

Step Parser::scheme_state(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        return Step::advance;
    }
    if (c != ':') return Step::fail;
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
        state_ = State::file;
    } else if (url_.special()) {
        state_ = State::special_authority_slashes;
    } else if (remaining_starts_with("/")) {
        state_ = State::path_or_authority;
        ++p_;
    } else {
        url_.opaque_path = true;
        state_ = State::opaque_path;
    }
    return Step::advance;
}

Step Parser::special_authority_slashes_state(int c) {
    state_ = State::special_authority_ignore_slashes;
    if (c != '/' || !remaining_starts_with("/")) return Step::repeat;
    ++p_;
    return Step::advance;
}

Step Parser::special_authority_ignore_slashes_state(int c) {
    if (c == '/' || c == '\\') return Step::advance;
    state_ = State::authority;
    return Step::repeat;
}

Step Parser::path_or_authority_state(int c) {
    if (c == '/') {
        state_ = State::authority;
        return Step::advance;
    }
    state_ = State::path;
    return Step::repeat;
}

Step Parser::authority_state(int c) {
    if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, b,
                           EncodeSet::userinfo);
        }
        buffer_.clear();
        return Step::advance;
    }
    if (!at_delimiter(c)) {
        buffer_.push_back(static_cast<char>(c));
        return Step::advance;
    }
    if (at_sign_seen_ && buffer_.empty()) return Step::fail;
    // Go back to the start of the host and read it again in the host state.
    p_ -= buffer_.size();
    buffer_.clear();
    state_ = State::host;
    return Step::repeat;
}

// Parses the buffer as the host; false when it is not one.
bool Parser::take_host() {
    auto host = parse_host(buffer_, !url_.special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
}

Step Parser::host_state(int c) {
    if (c == ':' && !inside_brackets_) {
        if (buffer_.empty() || !take_host()) return Step::fail;
        state_ = State::port;
        return Step::advance;
    }
    if (at_delimiter(c)) {
        if (url_.special() && buffer_.empty()) return Step::fail;
        if (!take_host()) return Step::fail;
        state_ = State::path_start;
        return Step::repeat;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return Step::advance;
}

// Parses the buffer (ASCII digits) as the port, if there is one; false past 65535. The scheme's
// default port is no port.
bool Parser::take_port() {
    if (buffer_.empty()) return true;
    unsigned long port = 0;
    for (char d : buffer_) {
        port = port * 10 + static_cast<unsigned long>(d - '0');
        if (port > 65535) return false;
    }
    if (default_port(url_.scheme) == port)
        url_.port.reset();
    else
        url_.port = static_cast<std::uint16_t>(port);
    buffer_.clear();
    return true;
}

Step Parser::port_state(int c) {
    if (is_ascii_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
        return Step::advance;
    }
    if (!at_delimiter(c) || !take_port()) return Step::fail;
    state_ = State::path_start;
    return Step::repeat;
}

Step Parser::file_state(int c) {
    url_.scheme = "file";
    url_.host = empty_host();
    if (c == '/' || c == '\\') {
        state_ = State::file_slash;
        return Step::advance;
    }
    state_ = State::path;
    return Step::repeat;
}

Step Parser::file_slash_state(int c) {
    if (c == '/' || c == '\\') {
        state_ = State::file_host;
        return Step::advance;
    }
    state_ = State::path;
    return Step::repeat;
}

Step Parser::file_host_state(int c) {
    if (c != k_eof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer_.push_back(static_cast<char>(c));
        return Step::advance;
    }
    if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x" names a drive, not a host; the buffer carries over into the path.
        state_ = State::path;
        return Step::repeat;
    }
    state_ = State::path_start;
    if (buffer_.empty()) {
        url_.host = empty_host();
        return Step::repeat;
    }
    auto host = parse_host(buffer_, false);
    if (!host) return Step::fail;
    if (host->kind == UrlHostKind::domain && host->text == "localhost") host = empty_host();
    url_.host = std::move(*host);
    buffer_.clear();
    return Step::repeat;
}

Step Parser::path_start_state(int c) {
    if (url_.special()) {
        state_ = State::path;
        return c == '/' || c == '\\' ? Step::advance : Step::repeat;
    }
    if (c == '?') {
        begin_query();
    } else if (c == '#') {
        begin_fragment();
    } else if (c != k_eof) {
        state_ = State::path;
        if (c != '/') return Step::repeat;
    }
    return Step::advance;
}

// Ends the path segment in the buffer; slash: the segment ended at a slash, so more follow.
void Parser::take_path_segment(bool slash) {
    if (is_double_dot(buffer_)) {
        url_.shorten_path();
        if (!slash) url_.path.emplace_back();
    } else if (is_single_dot(buffer_)) {
        if (!slash) url_.path.emplace_back();
    } else {
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
        url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
}

Step Parser::path_state(int c) {
    if (!at_delimiter(c)) {
        append_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
        return Step::advance;
    }
    take_path_segment(c == '/' || (url_.special() && c == '\\'));
    if (c == '?')
        begin_query();
    else if (c == '#')
        begin_fragment();
    return Step::advance;
}

Step Parser::opaque_path_state(int c) {
    if (c == '?') {
        begin_query();
    } else if (c == '#') {
        begin_fragment();
    } else if (c == ' ') {
        // A space right before the query or fragment is encoded, so that the path keeps its last
        // space when the query or fragment is later removed.
        url_.opaque += remaining_starts_with("?") || remaining_starts_with("#") ? "%20" : " ";
    } else if (c != k_eof) {
        append_encoded(url_.opaque, static_cast<char>(c), EncodeSet::c0_control);
    }
    return Step::advance;
}

Step Parser::query_state(int c) {
    if (c != '#' && c != k_eof) {
        buffer_.push_back(static_cast<char>(c));
        return Step::advance;
    }
    const EncodeSet set = url_.special() ? EncodeSet::special_query : EncodeSet::query;
    for (char b : buffer_) append_encoded(*url_.query, b, set);
    buffer_.clear();
    if (c == '#') begin_fragment();
    return Step::advance;
}

Step Parser::fragment_state(int c) {
    if (c != k_eof) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::fragment);
    return Step::advance;
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

Url serialize(const UrlRecord& record) {
    Url url;
    url.protocol = record.scheme + ":";
    url.username = record.username;
    url.password = record.password;
    if (record.host) {
        url.host_kind = record.host->kind;
        url.ipv4 = record.host->ipv4;
        url.ipv6 = record.host->ipv6;
        url.hostname = serialize_host(*record.host);
        url.host = url.hostname;
        if (record.port) {
            url.port = std::to_string(*record.port);
            url.host += ":" + url.port;
        }
    }
    if (record.opaque_path) {
        url.pathname = record.opaque;
    } else {
        for (const auto& segment : record.path) url.pathname += "/" + segment;
    }
    url.has_query = record.query.has_value();
    url.has_fragment = record.fragment.has_value();
    if (record.query && !record.query->empty()) url.search = "?" + *record.query;
    if (record.fragment && !record.fragment->empty()) url.hash = "#" + *record.fragment;

    url.href = url.protocol;
    if (record.host) {
        url.href += "//";
        if (!url.username.empty() || !url.password.empty()) {
            url.href += url.username;
            if (!url.password.empty()) url.href += ":" + url.password;
            url.href += "@";
        }
        url.href += url.host;
    } else if (!record.opaque_path && record.path.size() > 1 && record.path[0].empty()) {
        // Without this, a path starting with "//" would read back as a host.
        url.href += "/.";
    }
    url.href += url.pathname;
    if (record.query) url.href += "?" + *record.query;
    if (record.fragment) url.href += "#" + *record.fragment;
    return url;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
    if (!is_valid_utf8(input)) return fail("Invalid URL");
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    auto record = Parser(cleaned).run();
    if (!record) return fail("Invalid URL");
    return serialize(*record);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace quarrydon
