/*
 * Turns the tool's arguments into one Command, or a failure whose message tells the first problem
 * found. The first argument picks the mode: --keygen and --check have fixed shapes, --help or -h
 * counts only when alone, and anything else is read as a publish request. The file system is never
 * touched, so a path in the result may not exist.
 */
#include "command_line.hpp"

#include <map>

namespace quarrydon::publish {

const char* const k_usage =
    "usage: quarrydon-publish GAME_FOLDER --executable PATH --url URL --out FOLDER"
    " [--sign KEYFILE]\n"
    "       quarrydon-publish --check MANIFEST [ARCHIVE] [--key PUBLIC_KEY]\n"
    "       quarrydon-publish --keygen KEYFILE\n";

Result<Command> parse_command_line(std::span<const std::string_view> args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return HelpOptions{};
    if (!args.empty() && args[0] == "--keygen") {
        if (args.size() != 2 || args[1].empty())
            return fail("--keygen takes the new key's file name");
        return KeygenOptions{std::filesystem::path(args[1])};
    }
    if (!args.empty() && args[0] == "--check") {
        std::optional<std::string> key;
        // The key is recognised only as the last two arguments and cut off, so the count below
        // sees file names alone: --check m a --key K shrinks from five to three.
        if (args.size() >= 2 && args[args.size() - 2] == "--key") {
            key = std::string(args.back());
            args = args.first(args.size() - 2);
        }
        // Without this, --check m --key would take "--key" as the archive.
        for (const std::string_view arg : args)
            if (arg == "--key") return fail("--key needs the public key, after the file names");
        if (args.size() < 2 || args.size() > 3) return fail("--check takes a manifest and, optionally, its archive");
        CheckOptions check{std::filesystem::path(args[1]), std::nullopt, std::move(key)};
        if (args.size() == 3) check.archive = std::filesystem::path(args[2]);
        if (check.manifest.empty() || (check.archive && check.archive->empty()))
            return fail("--check needs file names");
        return check;
    }
    std::map<std::string_view, std::string_view> values;
    std::optional<std::string_view> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--executable" || arg == "--url" || arg == "--out" || arg == "--sign") {
            if (values.contains(arg)) return fail(std::string(arg) + " given twice");
            if (i + 1 == args.size()) return fail(std::string(arg) + " needs a value");
            // The next argument is taken whatever it looks like, so --out --url stores "--url" as
            // the value; stepping i keeps it from being read again as an option or the folder.
            values[arg] = args[++i];
            continue;
        }
        if (arg.starts_with("-")) return fail("unknown option " + std::string(arg));
        if (folder) return fail("one game folder only");
        folder = arg;
    }
    if (!folder || folder->empty()) return fail("the game folder is missing");
    for (const std::string_view required : {"--executable", "--url", "--out"})
        if (!values.contains(required) || values[required].empty())
            return fail(std::string(required) + " is missing");
    PublishOptions options{std::filesystem::path(*folder), std::string(values["--executable"]),
                           std::string(values["--url"]), std::filesystem::path(values["--out"]),
                           std::nullopt};
    // Presence is tested first because operator[] adds an empty entry, which would make an absent
    // --sign look like an empty one.
    if (values.contains("--sign")) {
        if (values["--sign"].empty()) return fail("--sign needs a key file");
        options.sign_key = std::filesystem::path(values["--sign"]);
    }
    return options;
}

}  // namespace quarrydon::publish
