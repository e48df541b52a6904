// Where the launcher is installed, and the paths that follow from it. An executable in a folder
// ending in usr/bin belongs to the prefix above it (an /opt/x/usr/bin/ launcher reads
// /opt/x/launcher.json), but its game still sits beside it.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace quarrydon {

struct InstallLayout {
    std::filesystem::path install_root;       // the InstallRoot
    std::filesystem::path default_game_path;  // beside the launcher
    std::filesystem::path settings_file;      // launcher.json in the InstallRoot
};

// InstallRoot for an executable folder: that folder, or two levels above it when its last two
// components are exactly "usr" and "bin".
std::filesystem::path install_root_for(const std::filesystem::path& executable_dir);

InstallLayout install_layout_for(const std::filesystem::path& executable_dir);

// The layout of the running launcher. Fails with the system's text when the executable cannot be
// found, or "Missing executable directory" when its path has no folder.
Result<InstallLayout> find_install_layout();

}  // namespace quarrydon
