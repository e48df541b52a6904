/*
 * Decides whether a service URL may be used, judging its parsed form but handing back the caller's
 * own text, trimmed. validate_backend_url parses first, asks is_loopback_host only when the scheme
 * is http, and cuts the text last.
 */
#include "config/backend_url.hpp"

#include "platform/text.hpp"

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
    // The parser ignores leading and trailing C0 controls and spaces; the kept text does too, so
    // requests are not sent to "/%20/v1/...".
    static constexpr char k_c0_or_space[] =
        "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
        "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20";
    // sizeof counts the literal's closing NUL, which puts byte 0 in the set to trim.
    text = trim(text, std::string_view(k_c0_or_space, sizeof k_c0_or_space));  // NUL included
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace quarrydon
