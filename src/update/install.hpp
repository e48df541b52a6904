// Turns a verified "download.zip" into an installed release: extract into "bundle" in the staging
// folder, check the executable is there, write ".complete", put everything on storage, and move
// "bundle" into place with one rename.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "update/release_layout.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

struct InstallRequest {
    std::filesystem::path staging;   // the run's ".incoming-" folder
    std::filesystem::path download;  // the verified archive inside it
    std::shared_ptr<UpdateProgress> progress;
    std::string sha256;                 // as the manifest spells it; the content of ".complete"
    std::string executable;             // relative path, already accepted by check_release_path
    std::filesystem::path release_dir;  // where "bundle" goes; must not exist yet
};

Result<InstalledRelease> install_release(const InstallRequest& request);

}  // namespace quarrydon
