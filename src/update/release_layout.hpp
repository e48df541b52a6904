// Names and paths of the installed-release layout under the user data folder, all in this file:
//   versions/linux-x86_64/<sha256 as the manifest spells it>/   one release, with ".complete"
//   versions/linux-x86_64/.incoming-<32 hex digits>/             one updater run's staging folder,
//       holding "download.zip" and the "bundle" folder it is extracted into
// A release folder comes into being only by one rename of a finished "bundle" folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

struct InstalledRelease {
    std::filesystem::path executable_path;  // the release folder joined with "executable"
    std::filesystem::path release_dir;      // the game's working folder and asset root
};

// The folder that holds every release and staging folder.
std::filesystem::path releases_dir(const std::filesystem::path& user_data_dir);

// One release's folder, named by its archive's digest as the manifest spells it.
std::filesystem::path release_dir(const std::filesystem::path& releases, std::string_view sha256);

// A release counts as installed when its ".complete" marker is a regular file and its executable
// an executable one (links followed).
bool is_installed_release(const std::filesystem::path& release, std::string_view executable);

// The marker written last into a finished "bundle", holding the digest.
std::filesystem::path complete_marker(const std::filesystem::path& bundle);

// Whether an archive entry's path falls on what the installation writes itself: the ".complete"
// marker at the top of the release folder, or anything below a folder of that name. Such an entry
// is no safe path for a release to hold.
bool is_reserved_release_path(std::string_view path);

// One updater run's staging folder, from its random hex digits, and what goes inside it.
std::filesystem::path staging_dir(const std::filesystem::path& releases,
                                  std::string_view random_hex);
// Whether a name in the releases folder is exactly that of a staging folder: ".incoming-" and 32
// lower-case hexadecimal digits.
bool is_staging_name(std::string_view name);
std::filesystem::path staged_download(const std::filesystem::path& staging);
std::filesystem::path staged_bundle(const std::filesystem::path& staging);

// Accepts a relative path that can only name something inside the folder it is joined to: not
// empty, no backslash or colon, no leading "/", no first component ".", no ".." anywhere. Empty and
// later "." components are allowed. Returns the text unchanged, or "Unsafe update archive path".
Result<std::string> check_release_path(std::string_view path);

}  // namespace quarrydon
