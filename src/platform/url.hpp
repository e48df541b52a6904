// Absolute URL parsing by the WHATWG URL rules (no base URL). The launcher needs it to judge
// service URLs by their parsed scheme and host, never by string prefixes. Domains go through
// libidn2's UTS #46 mapping for the domain-to-ASCII step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

enum class UrlHostKind { none, domain, ipv4, ipv6, opaque, empty };

// The parsed URL, serialised the way a browser's URL object shows it: protocol ends with ":",
// search starts with "?" and hash with "#" unless they are empty, hostname of an IPv6 host keeps
// its brackets, port is "" for a scheme's default port.
struct Url {
    std::string href;
    std::string protocol;
    std::string username;
    std::string password;
    std::string host;  // hostname plus ":" and port when a port is present
    std::string hostname;
    std::string port;
    std::string pathname;
    std::string search;
    std::string hash;

    UrlHostKind host_kind = UrlHostKind::none;
    std::uint32_t ipv4 = 0;               // when host_kind is ipv4
    std::array<std::uint16_t, 8> ipv6{};  // when host_kind is ipv6, pieces in network order

    bool has_query = false;     // "?" present, even with nothing after it
    bool has_fragment = false;  // "#" present, even with nothing after it
};

// Parses input as an absolute URL. Input must be UTF-8; failure says "Invalid URL".
Result<Url> parse_url(std::string_view input);

// Every "%" followed by two hexadecimal digits replaced by the byte they spell; anything else,
// a "%" that starts no such escape included, kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarrydon
