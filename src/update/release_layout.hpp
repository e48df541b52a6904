// Names and paths of the installed-release layout under the user data folder:
//   versions/linux-x86_64/<sha256 as the manifest spells it>/   one release, with ".complete"
//   versions/linux-x86_64/.incoming-<32 hex digits>/             one updater run's staging folder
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

// Accepts a relative path that can only name something inside the folder it is joined to: not
// empty, no backslash or colon, no leading "/", no first component ".", no ".." anywhere. Empty and
// later "." components are allowed. Returns the text unchanged, or "Unsafe update archive path".
Result<std::string> check_release_path(std::string_view path);

}  // namespace quarrydon
