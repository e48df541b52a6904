/*
 * Builds the launcher's options in layers: built-in defaults, the settings file over them, then
 * command-line arguments over the options passed in. read_settings_file hands text to
 * options_from_settings_text, which fills a LaunchOptions; parse_command_line takes one by value
 * and replaces what the arguments name. Each step stops at its first failure and returns no
 * partial options.
 */
#include "config/launch_options.hpp"

#include <sys/stat.h>

#include "platform/files.hpp"
#include "platform/json_full.hpp"
#include "platform/text.hpp"

#ifndef QUARRYDON_DEFAULT_BACKEND_HOST
#error "QUARRYDON_DEFAULT_BACKEND_HOST must be set by the build"
#endif
#ifndef QUARRYDON_RELEASE_KEY
#error "QUARRYDON_RELEASE_KEY must be set by the build (empty: releases are not checked)"
#endif

namespace quarrydon {
namespace {

// A settings file holds two URLs; anything this large is not one, and reading on would only
// exhaust memory (think of a link to /dev/zero).
constexpr std::size_t k_max_settings_size = std::size_t{1} << 20;

// A missing or non-string value gives the fallback, while an empty string gives nullopt, which
// keeps "set to nothing" apart from "not set". Other text is returned without a URL check.
std::optional<std::string> url_setting(const Json& settings, const char* key,
                                       std::string fallback) {
    const Json* value = find_member(settings, {key});
    if (value == nullptr || !value->is_string()) return fallback;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The built-in key (empty: none), then launcher.json's "release_key" over it.
Result<std::optional<ReleaseKey>> release_key_setting(const Json& settings) {
    std::optional<ReleaseKey> key;
    // The built-in key is parsed first, so a malformed one fails even when launcher.json would
    // replace it.
    if (const std::string_view built_in = QUARRYDON_RELEASE_KEY; !built_in.empty()) {
        auto parsed = parse_release_key(built_in);
        if (!parsed)
            return fail("The launcher's built-in \"release_key\" is " + parsed.error().message);
        key = *parsed;
    }
    const Json* value = find_member(settings, {"release_key"});
    if (value == nullptr) return key;
    const auto bad = [](const std::string& what) {
        return fail("launcher.json: \"release_key\" is " + what);
    };
    // Stricter than url_setting: a value of the wrong type is refused, so a mistyped setting
    // cannot silently leave the built-in key in force.
    if (!value->is_string()) return bad("not an Ed25519 public key (the base64 of 32 bytes)");
    const auto& text = value->get_ref<const std::string&>();
    // An empty string drops the built-in key too, leaving no key at all.
    if (text.empty()) return std::optional<ReleaseKey>();
    auto parsed = parse_release_key(text);
    if (!parsed) return bad(parsed.error().message);
    return std::optional<ReleaseKey>(*parsed);
}

}  // namespace

std::string default_backend_url() {
    return std::string("https://") + QUARRYDON_DEFAULT_BACKEND_HOST;
}

std::string default_manifest_url() {
    return default_backend_url() + "/downloads/stable/release-manifest.json";
}

Result<LaunchOptions> options_from_settings_text(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("launcher.json is not valid UTF-8");
    auto settings = parse_json(text);
    if (!settings) return std::unexpected(settings.error());
    LaunchOptions options;
    options.backend_url = url_setting(*settings, "backend", default_backend_url());
    options.manifest_url = url_setting(*settings, "manifest", default_manifest_url());
    auto key = release_key_setting(*settings);
    if (!key) return std::unexpected(key.error());
    options.release_key = *key;
    return options;
}

Result<LaunchOptions> read_settings_file(const std::filesystem::path& settings_file) {
    struct stat status {};
    // stat follows links, so a link to nowhere gives the defaults too. Parsing "{}" produces them,
    // built-in key included, through the same code as a real file.
    if (::stat(settings_file.c_str(), &status) != 0) return options_from_settings_text("{}");
    auto text = read_file(settings_file, k_max_settings_size);
    if (!text) return std::unexpected(text.error());
    return options_from_settings_text(*text);
}

// Works on the text alone: empty and "." components go, but ".." stays, because after a link it
// may not lead back to the folder written before it. With base "/home/p", "./a//../b" becomes
// "/home/p/a/../b".
Result<std::filesystem::path> make_absolute(const std::filesystem::path& path,
                                            const std::filesystem::path& base) {
    if (path.empty()) return fail("cannot make an empty path absolute");
    const std::string joined =
        path.is_absolute() ? path.string() : base.string() + "/" + path.string();
    std::string out;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string_view part(joined.data() + start, end - start);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        // When no slash is left, end is joined.size(), so this moves start past it and ends the
        // loop.
        start = end + 1;
    }
    if (out.empty()) out.push_back('/');
    // A trailing slash says "a folder"; keep it as it was written.
    if (path.string().ends_with('/') && !out.ends_with('/')) out += '/';
    return std::filesystem::path(out);
}

// Arguments are read left to right, so a repeated option keeps its last value. URLs are stored
// here without being checked.
Result<CommandLine> parse_command_line(std::span<const std::string> args, LaunchOptions options,
                                       const WorkingDirSource& working_dir) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--backend") {
            if (!has_value) return fail("--backend requires URL");
            options.backend_url = args[++i];
        } else if (arg == "--manifest") {
            if (!has_value) return fail("--manifest requires URL");
            options.manifest_url = args[++i];
        } else if (arg == "--game") {
            if (!has_value) return fail("--game requires PATH");
            const std::filesystem::path given(args[++i]);
            std::filesystem::path base;
            // working_dir is asked only for a relative path, so its failure cannot stop an
            // absolute one. An empty path skips it too and is refused by make_absolute.
            if (!given.empty() && given.is_relative()) {
                auto dir = working_dir();
                if (!dir) return std::unexpected(dir.error());
                base = std::move(*dir);
            }
            auto path = make_absolute(given, base);
            if (!path) return std::unexpected(path.error());
            options.game_path = std::move(*path);
        } else if (arg == "--no-open") {
            options.open_window = false;
        } else if (arg == "--help") {
            result.show_help = true;
            // Arguments after --help are not read, so a mistake there goes unreported; one before
            // it still fails.
            break;
        } else {
            return fail("Unknown argument " + arg);
        }
    }
    result.options = std::move(options);
    return result;
}

}  // namespace quarrydon
