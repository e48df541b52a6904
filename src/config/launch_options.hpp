// The launcher's options: launcher.json beside it, then the command line. A URL that is absent
// (no online backend, or no updates) differs from one that is empty: only empty strings in the
// settings file make a URL absent; an empty URL on the command line stays empty and fails the URL
// rule where it is used.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/release_key.hpp"
#include "platform/error.hpp"

namespace quarrydon {

struct LaunchOptions {
    std::optional<std::string> backend_url;
    std::optional<std::string> manifest_url;
    std::filesystem::path game_path;
    bool open_window = true;
    // The studio's public key: when present, every manifest must carry its signature.
    std::optional<ReleaseKey> release_key;
};

// The one line "--help" prints, newline included.
inline constexpr std::string_view k_usage_line =
    "quarrydon-launcher [--backend HTTPS_URL] [--manifest HTTPS_URL] [--game PATH] [--no-open]\n";

// The built-in online service; its host is chosen when the launcher is built.
std::string default_backend_url();
std::string default_manifest_url();

// The two URLs after launcher.json: a non-empty string is used, an empty string makes the URL
// absent, and anything else (a missing key, another type, a file that holds no object) leaves the
// built-in default. "release_key" likewise, except that a value present but not a string, or a
// string that is not a key, is an error naming it: a key typed wrong must not turn checking off.
// A file whose status cannot be read is treated as empty; one that cannot be read or parsed is an
// error with the system's or the JSON reader's text.
Result<LaunchOptions> read_settings_file(const std::filesystem::path& settings_file);

// The same rules for settings already in memory.
Result<LaunchOptions> options_from_settings_text(std::string_view text);

struct CommandLine {
    bool show_help = false;  // "--help": print the usage line and end successfully
    LaunchOptions options;
};

// Reads the arguments after the program name, left to right, over the options from the settings.
// A relative "--game" path is made absolute against the folder working_dir gives, which is asked
// for only then, without touching the disk otherwise.
using WorkingDirSource = std::function<Result<std::filesystem::path>()>;
Result<CommandLine> parse_command_line(std::span<const std::string> args, LaunchOptions options,
                                       const WorkingDirSource& working_dir);

// A path made absolute against base lexically: repeated "/" and "." components go, ".." stays,
// nothing is resolved on disk. An empty path fails with "cannot make an empty path absolute".
Result<std::filesystem::path> make_absolute(const std::filesystem::path& path,
                                            const std::filesystem::path& base);

}  // namespace quarrydon
