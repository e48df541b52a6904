// The rule every service URL passes: HTTPS anywhere, plain HTTP only on a loopback host, no user
// name, password, query or fragment. It judges the parsed URL, never the text's prefix.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/url.hpp"

namespace quarrydon {

// "localhost", an IPv4 address in 127.0.0.0/8, or the IPv6 address ::1.
bool is_loopback_host(const Url& url);

// The accepted text is the text passed in with every trailing "/" removed (not the parser's
// normalised form), ready for paths such as "/v1/auth/login" to be appended. Failures:
// "Invalid backend URL" when the text does not parse, otherwise
// "Use an HTTPS backend URL; HTTP is allowed only on loopback."
Result<std::string> validate_backend_url(std::string_view text);

}  // namespace quarrydon
