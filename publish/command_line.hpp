// quarrydon-publish's command line:
//   quarrydon-publish GAME_FOLDER --executable PATH --url URL --out FOLDER [--sign KEYFILE]
//   quarrydon-publish --check MANIFEST [ARCHIVE] [--key PUBLIC]
//   quarrydon-publish --keygen KEYFILE
//   quarrydon-publish --help
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace quarrydon::publish {

extern const char* const k_usage;

struct PublishOptions {
    std::filesystem::path game_folder;
    std::string executable;
    std::string url;
    std::filesystem::path out;
    std::optional<std::filesystem::path> sign_key = {};  // the private key file of --sign
};

struct CheckOptions {
    std::filesystem::path manifest;
    std::optional<std::filesystem::path> archive;
    std::optional<std::string> public_key = {};  // --key: the signature is checked too
};

struct KeygenOptions {
    std::filesystem::path key_file;
};

struct HelpOptions {};

using Command = std::variant<PublishOptions, CheckOptions, KeygenOptions, HelpOptions>;

Result<Command> parse_command_line(std::span<const std::string_view> args);

}  // namespace quarrydon::publish
