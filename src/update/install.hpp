// Turns a verified "download.zip" into an installed release: extract into "bundle" in the staging
// folder, check the executable is there, write ".complete", put everything on storage, and move
// "bundle" into place with one rename.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "update/release_layout.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

class BackgroundFlush;

// What an installation whose executable is not an executable file fails with.
inline constexpr std::string_view k_missing_executable = "Update is missing the game executable";

struct InstallRequest {
    std::filesystem::path staging;   // the run's ".incoming-" folder
    std::filesystem::path download;  // the verified archive inside it
    std::shared_ptr<UpdateProgress> progress;
    std::string sha256;                 // as the manifest spells it; the content of ".complete"
    std::string executable;             // relative path, already accepted by check_release_path
    std::filesystem::path release_dir;  // where "bundle" goes; must not exist yet
    // The download's flush, when it is still under way: the installation extracts meanwhile,
    // and waits for it (its failure first) before anything is marked or moved. It shows
    // "Installing update…" itself once flushed; without one the installation shows it at once.
    BackgroundFlush* flush = nullptr;
};

Result<InstalledRelease> install_release(const InstallRequest& request);

}  // namespace quarrydon
