// Fetches the release archive into the staging folder and proves it is the one the manifest
// names: streamed to "download.zip" and into a SHA-256 as it arrives (never held in memory),
// never more than the advertised size, synced once, then its length and digest compared. Only a
// verified archive goes on to installation.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "update/release_layout.hpp"
#include "update/release_manifest.hpp"
#include "update/update_client.hpp"
#include "update/update_progress.hpp"

namespace quarrydon {

struct DownloadRequest {
    std::filesystem::path staging;
    std::shared_ptr<UpdateProgress> progress;
    const UpdateClient* client = nullptr;
    PlatformRelease release;
    std::filesystem::path release_dir;
};

// What a download that is not the release the manifest names fails with.
inline constexpr std::string_view k_larger_than_advertised = "Update is larger than advertised";
inline constexpr std::string_view k_verification_failed =
    "Update verification failed. Your previous installation is unchanged.";

// Downloads, verifies and installs; the result is the installation's.
Result<InstalledRelease> download_release(const DownloadRequest& request);

}  // namespace quarrydon
