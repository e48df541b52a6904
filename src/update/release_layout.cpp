/*
 * Builds the layout's paths by joining text and judges names by their text alone; only
 * is_installed_release looks at the disk. Staging folders and releases share one parent, so a
 * finished bundle reaches its place by a rename below that folder.
 */
#include "update/release_layout.hpp"

#include "platform/files.hpp"

namespace quarrydon {

std::filesystem::path releases_dir(const std::filesystem::path& user_data_dir) {
    return user_data_dir / "versions" / "linux-x86_64";
}

std::filesystem::path release_dir(const std::filesystem::path& releases, std::string_view sha256) {
    return releases / sha256;
}

bool is_installed_release(const std::filesystem::path& release, std::string_view executable) {
    return is_regular_file_at(complete_marker(release)) &&
           is_executable_file_at(release / executable);
}

namespace {
constexpr std::string_view k_complete_marker = ".complete";
}

std::filesystem::path complete_marker(const std::filesystem::path& bundle) {
    return bundle / k_complete_marker;
}

bool is_reserved_release_path(std::string_view path) {
    // Without a slash, find gives npos and the whole path is compared: ".complete" and
    // ".complete/x" match, "a/.complete" does not.
    return path.substr(0, path.find('/')) == k_complete_marker;
}

std::filesystem::path staging_dir(const std::filesystem::path& releases,
                                  std::string_view random_hex) {
    return releases / (".incoming-" + std::string(random_hex));
}

bool is_staging_name(std::string_view name) {
    constexpr std::string_view prefix = ".incoming-";
    // The prefix has 10 characters, so only names of exactly 42 get as far as the digit test.
    return name.size() == prefix.size() + 32 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

std::filesystem::path staged_download(const std::filesystem::path& staging) {
    return staging / "download.zip";
}

std::filesystem::path staged_bundle(const std::filesystem::path& staging) {
    return staging / "bundle";
}

Result<std::string> check_release_path(std::string_view path) {
    auto unsafe = [] { return fail("Unsafe update archive path"); };
    // A leading slash is refused because joining an absolute path would discard the folder it is
    // joined to.
    if (path.empty() || path.find_first_of("\\:") != std::string_view::npos || path.front() == '/')
        return unsafe();
    bool first = true;
    std::size_t start = 0;
    // The bound includes size() so that a trailing slash yields one last, empty component: for
    // "a/" start is 0, then 2, and the loop ends at 3.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "..") return unsafe();
        if (first && component == ".") return unsafe();
        first = false;
        start = end + 1;
    }
    return std::string(path);
}

}  // namespace quarrydon
