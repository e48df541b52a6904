// Making a release: the game folder checked, its archive written, and the release manifest that
// names it, every rule taken from the launcher's own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "platform/error.hpp"

namespace quarrydon::publish {

struct PublishedRelease {
    std::filesystem::path archive;
    std::filesystem::path manifest;
    std::optional<std::filesystem::path> signature;  // with --sign
    std::uint64_t size = 0;
    std::string sha256;
    std::size_t entries = 0;
};

// The archive's file name: the last segment of the URL's path, which must be a plain file name.
Result<std::string> archive_name(const std::string& url);

// How many of something, in words: "1 entry", "3 entries".
std::string count_of(std::size_t count, std::string_view one, std::string_view many);

// after_walk, when given, is called once the folder has been read and checked, before any file is
// read for the archive: what changes in the folder then must still be refused (tests change it
// there).
Result<PublishedRelease> publish_release(const PublishOptions& options,
                                         const std::function<void()>& after_walk = {});

}  // namespace quarrydon::publish
