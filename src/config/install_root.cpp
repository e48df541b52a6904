/*
 * Derives the launcher's paths from the folder that holds its executable. find_install_layout
 * looks that folder up; the other two functions only compute on the path's text.
 */
#include "config/install_root.hpp"

#include "platform/files.hpp"

namespace quarrydon {

std::filesystem::path install_root_for(const std::filesystem::path& executable_dir) {
    // Compare whole components, so /opt/xusr/bin is not a usr/bin layout; a trailing "/" or "."
    // component does not count as one.
    const std::filesystem::path dir = executable_dir.lexically_normal();
    std::filesystem::path trimmed = dir;
    // Normalising "/opt/x/usr/bin/." leaves "/opt/x/usr/bin/", whose filename is empty;
    // parent_path drops the slash so the test below sees "bin".
    if (!trimmed.empty() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
    if (trimmed.filename() == "bin" && trimmed.parent_path().filename() == "usr")
        return trimmed.parent_path().parent_path();
    // The folder goes back as it was given, not in its normalised form.
    return executable_dir;
}

InstallLayout install_layout_for(const std::filesystem::path& executable_dir) {
    InstallLayout layout;
    layout.install_root = install_root_for(executable_dir);
    layout.default_game_path = executable_dir / "tarnovexilium";
    layout.settings_file = layout.install_root / "launcher.json";
    return layout;
}

Result<InstallLayout> find_install_layout() {
    auto executable = current_executable_path();
    if (!executable) return std::unexpected(executable.error());
    const std::filesystem::path dir = executable->parent_path();
    if (dir.empty()) return fail("Missing executable directory");
    return install_layout_for(dir);
}

}  // namespace quarrydon
