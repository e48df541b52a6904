// Fuzz target for the URL parser. Each input is the text of an absolute URL as a player or a
// server might give it. Beyond "no crash", an accepted URL must keep the promises the rest of the
// launcher builds on:
//   - href is printable ASCII (every other byte is percent-encoded or punycoded away);
//   - href is made of the parts it reports, in order, and each part has its shape (protocol ends
//     with ":", a port is a decimal number below 65536 and never the scheme's default, ...);
//   - parsing href again gives the very same URL, so a URL that is stored and read back, or
//     handed on to another program, means what it meant.
// Any broken promise ends the run with __builtin_trap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace {

using quarrydon::Url;
using quarrydon::UrlHostKind;

// Past this the parser does nothing new; bigger inputs only cost time.
constexpr std::size_t k_max_input = 4096;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", what);
    __builtin_trap();
}

bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

std::string_view default_port(std::string_view protocol) {
    if (protocol == "http:" || protocol == "ws:") return "80";
    if (protocol == "https:" || protocol == "wss:") return "443";
    if (protocol == "ftp:") return "21";
    return {};
}

bool special(std::string_view protocol) {
    return protocol == "http:" || protocol == "https:" || protocol == "ws:" ||
           protocol == "wss:" || protocol == "ftp:" || protocol == "file:";
}

void check_port(std::string_view port, std::string_view protocol) {
    if (port.empty()) return;
    check(port.size() <= 5, "a port has at most five digits");
    unsigned long value = 0;
    for (const char c : port) {
        check(c >= '0' && c <= '9', "a port is digits only");
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    check(value <= 65535, "a port is below 65536");
    check(port == std::to_string(value), "a port has no leading zeros");
    check(port != default_port(protocol), "the scheme's default port is never shown");
}

// href rebuilt from the parts, the way the URL standard serialises a URL record.
std::string compose(const Url& url) {
    std::string href = url.protocol;
    if (url.host_kind != UrlHostKind::none) {
        href += "//";
        if (!url.username.empty() || !url.password.empty()) {
            href += url.username;
            if (!url.password.empty()) href += ":" + url.password;
            href += "@";
        }
        href += url.host;
    } else if (url.pathname.starts_with("//")) {
        href += "/.";
    }
    href += url.pathname;
    if (url.has_query) href += url.search.empty() ? std::string("?") : url.search;
    if (url.has_fragment) href += url.hash.empty() ? std::string("#") : url.hash;
    return href;
}

void check_shape(const Url& url) {
    check(printable_ascii(url.href), "href is printable ASCII");
    check(url.protocol.size() >= 2 && url.protocol.back() == ':', "protocol ends with ':'");
    for (std::size_t i = 0; i + 1 < url.protocol.size(); ++i) {
        const char c = url.protocol[i];
        const bool letter = (c >= 'a' && c <= 'z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        check(letter || (i > 0 && other), "a scheme is a lower-case letter, then letters, digits, '+', '-', '.'");
    }
    check(url.search.empty() || url.search.front() == '?', "search starts with '?'");
    check(url.hash.empty() || url.hash.front() == '#', "hash starts with '#'");
    check(url.search.empty() || url.has_query, "a search means a query");
    check(url.hash.empty() || url.has_fragment, "a hash means a fragment");

    const bool has_host = url.host_kind != UrlHostKind::none;
    check(has_host || (url.hostname.empty() && url.port.empty() && url.username.empty() &&
                       url.password.empty()),
          "without a host there is no hostname, port or user");
    check(url.host == (url.port.empty() ? url.hostname : url.hostname + ":" + url.port),
          "host is hostname and port");
    check_port(url.port, url.protocol);
    check((url.host_kind == UrlHostKind::empty) == (has_host && url.hostname.empty()),
          "only an empty host has an empty hostname");
    if (url.host_kind == UrlHostKind::ipv6)
        check(url.hostname.size() > 2 && url.hostname.front() == '[' && url.hostname.back() == ']',
              "an IPv6 host keeps its brackets");
    if (url.host_kind == UrlHostKind::ipv4) {
        const std::uint32_t a = url.ipv4;
        const std::string dotted = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) +
                                   "." + std::to_string((a >> 8) & 255) + "." +
                                   std::to_string(a & 255);
        check(url.hostname == dotted, "an IPv4 host is shown dotted");
    }
    if (url.host_kind == UrlHostKind::domain)
        for (const char c : url.hostname)
            check(!(c >= 'A' && c <= 'Z'), "a domain is lower case");

    if (special(url.protocol)) {
        check(has_host, "a special URL has a host");
        check(url.protocol == "file:" || url.host_kind != UrlHostKind::empty,
              "only a file URL may have an empty host");
        check(url.host_kind != UrlHostKind::opaque, "a special URL's host is never opaque");
        check(url.pathname.starts_with("/"), "a special URL's path starts with '/'");
    }
    check(url.href == compose(url), "href is made of its parts");
}

void check_same(const Url& a, const Url& b) {
    check(a.href == b.href, "reparsing keeps href");
    check(a.protocol == b.protocol && a.username == b.username && a.password == b.password &&
              a.host == b.host && a.hostname == b.hostname && a.port == b.port &&
              a.pathname == b.pathname && a.search == b.search && a.hash == b.hash,
          "reparsing keeps every part");
    check(a.host_kind == b.host_kind && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 &&
              a.has_query == b.has_query && a.has_fragment == b.has_fragment,
          "reparsing keeps the host and the markers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > k_max_input) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto url = quarrydon::parse_url(input);
    if (!url) {
        check(url.error().message == "Invalid URL", "a refusal says \"Invalid URL\"");
        return 0;
    }
    check_shape(*url);

    const auto again = quarrydon::parse_url(url->href);
    check(again.has_value(), "href parses again");
    check_same(*url, *again);
    return 0;
}
