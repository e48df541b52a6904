// Fuzz target for reading the release manifest. Each input is a manifest body as a server might
// send it. Beyond "no crash", a manifest that is accepted must keep every promise made to the
// code after it, checked here from the rules themselves:
//   - "url" passes the service URL rule and is the text as written;
//   - "sha256" is 64 hexadecimal digits; "size" is from 1 to 700,000,000;
//   - "executable" can only name something inside the release folder;
//   - written out again by the publisher's manifest writer, it reads back as the same release;
// and a refusal is always one of the messages a player may see. Any broken promise ends the run
// with __builtin_trap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/backend_url.hpp"
#include "update/release_layout.hpp"
#include "update/release_manifest.hpp"

namespace {

using quarrydon::PlatformRelease;

bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find(':') != std::string_view::npos)
        return false;

    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") return false;
        if (first && part == ".") return false;

        first = false;
        start = end + 1;
    }
    return true;
}

bool known_refusal(const std::string& message) {
    static const char* const k_messages[] = {
        "Invalid release manifest",
        "This release needs a newer launcher.",
        "No game release for this platform",
        "Invalid backend URL",
        "Use an HTTPS backend URL; HTTP is allowed only on loopback.",
        "Missing update checksum",
        "Invalid update checksum",
        "Invalid update size",
        "Missing game executable",
        "Unsafe update archive path"};
    for (const char* known : k_messages)
        if (message == known) return true;
    return false;
}

void check(const PlatformRelease& release) {
    if (!quarrydon::validate_backend_url(release.url)) __builtin_trap();
    if (release.sha256.size() != 64) __builtin_trap();
    for (char c : release.sha256) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) __builtin_trap();
    }
    if (release.size < 1 || release.size > 700'000'000) __builtin_trap();
    if (!stays_inside(release.executable)) __builtin_trap();
    auto written = quarrydon::write_release_manifest(release);
    if (!written) __builtin_trap();
    auto read = quarrydon::parse_release_manifest(*written);
    if (!read || read->url != release.url || read->sha256 != release.sha256 ||
        read->size != release.size || read->executable != release.executable)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto release = quarrydon::parse_release_manifest(body);
    if (release)
        check(*release);
    else if (!known_refusal(release.error().message))
        __builtin_trap();
    // The path rule on its own, on the raw input: accepted means unchanged and inside.
    auto path = quarrydon::check_release_path(body);
    if (path && (*path != body || !stays_inside(body))) __builtin_trap();
    if (!path && path.error().message != "Unsafe update archive path") __builtin_trap();
    return 0;
}
