// The update step of "/play": bring the installed release up to date from the manifest and say
// where its executable and folder are.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/update_progress.hpp"
#include "platform/error.hpp"

namespace quarrydon {

struct InstalledRelease {
    std::filesystem::path executable;
    std::filesystem::path folder;
};

Result<InstalledRelease> update_release(const std::string& manifest_url,
                                        const std::shared_ptr<UpdateProgress>& progress);

}  // namespace quarrydon
