#include "config/backend_url.hpp"

namespace quarrydon {

bool is_loopback_host(const Url& url) {
    switch (url.host_kind) {
    case UrlHostKind::domain:
        return url.hostname == "localhost";
    case UrlHostKind::ipv4:
        return (url.ipv4 >> 24) == 127;
    case UrlHostKind::ipv6:
        return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case UrlHostKind::none:
    case UrlHostKind::opaque:
    case UrlHostKind::empty:
        return false;
    }
    return false;
}

Result<std::string> validate_backend_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return fail("Invalid backend URL");
    const bool scheme_ok =
        url->protocol == "https:" || (url->protocol == "http:" && is_loopback_host(*url));
    const bool extras =
        !url->username.empty() || !url->password.empty() || url->has_query || url->has_fragment;
    if (!scheme_ok || extras)
        return fail("Use an HTTPS backend URL; HTTP is allowed only on loopback.");
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace quarrydon
