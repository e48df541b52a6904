#include "update/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/backend_url.hpp"
#include "platform/files.hpp"
#include "update/download.hpp"
#include "update/release_manifest.hpp"
#include "update/staging_folder.hpp"
#include "update/update_client.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

// A sink that keeps a body in text, failing with too_large once it would pass limit bytes.
HttpBodySink kept_up_to(std::string& text, std::size_t limit, std::string_view too_large) {
    return [&text, limit, too_large](std::string_view chunk) -> Result<void> {
        if (chunk.size() > limit - text.size()) return fail(std::string(too_large));
        text.append(chunk);
        return {};
    };
}

// The signature published beside the manifest, checked over the bytes that came. A signature
// that cannot be fetched, is missing, malformed or wrong fails alike; only a request that got no
// answer at all (the manifest's server just answered) says to retry, as for the manifest.
Result<void> check_signature(const UpdateClient& client, const std::string& manifest_url,
                             const std::string& manifest, const ReleaseKey& key) {
    std::string signature;
    const HttpBodySink keep = kept_up_to(signature, k_signature_limit, k_update_not_verified);
    // The manifest URL has no query or fragment (the URL rule refuses them), so this is the file
    // beside it.
    auto response = client.get(manifest_url + ".sig", keep);
    if (!response) return fail("Cannot check for updates. Please retry.");
    if (response->status != 200 || response->body_failure)
        return fail(std::string(k_update_not_verified));
    return verify_release_signature(key, manifest, signature);
}

Result<PlatformRelease> fetch_manifest(const UpdateClient& client,
                                       const std::string& manifest_url,
                                       const std::optional<ReleaseKey>& release_key) {
    std::string body;
    const HttpBodySink keep = kept_up_to(body, k_manifest_limit, k_manifest_too_large);
    auto response = client.get(manifest_url, keep);
    if (!response) return fail("Cannot check for updates. Please retry.");
    if (response->status >= 400 && response->status <= 599)
        return fail("Release manifest unavailable");
    // Either the sink's "Release manifest too large" or libcurl's own words.
    if (response->body_failure) return fail(std::move(response->body_failure->message));
    if (release_key)
        if (auto verified = check_signature(client, manifest_url, body, *release_key); !verified)
            return std::unexpected(verified.error());
    return parse_release_manifest(body);
}

}  // namespace

Result<InstalledRelease> Updater::run(const std::string& manifest_url,
                                      const UserDataFolder& user_data,
                                      const std::shared_ptr<UpdateProgress>& progress,
                                      std::optional<HttpClientOptions> http,
                                      const std::optional<ReleaseKey>& release_key) {
    progress->set({.phase = UpdatePhase::checking});
    if (auto allowed = validate_backend_url(manifest_url); !allowed)
        return std::unexpected(allowed.error());
    auto client = UpdateClient::create(std::move(http));
    if (!client) return std::unexpected(client.error());

    auto manifest = fetch_manifest(*client, manifest_url, release_key);
    if (!manifest) return std::unexpected(manifest.error());

    auto data = user_data();
    if (!data) return std::unexpected(data.error());
    const fs::path releases = releases_dir(*data);
    // Private like the folder above them; only the release folders inside are open to read.
    for (const fs::path& folder : {releases.parent_path(), releases})
        if (auto made = make_folder(folder, 0700); !made) return std::unexpected(made.error());

    // What launchers killed in the middle of an update left behind.
    remove_abandoned_staging_folders(releases);

    const fs::path installed_dir = release_dir(releases, manifest->sha256);
    if (is_installed_release(installed_dir, manifest->executable)) {
        progress->set({.phase = UpdatePhase::up_to_date});
        return InstalledRelease{installed_dir / manifest->executable, installed_dir};
    }

    // Removed, with what is in it, when this goes out of scope.
    auto staging = StagingFolder::create(releases);
    if (!staging) return std::unexpected(staging.error());
    DownloadRequest request;
    request.staging = staging->path();
    request.progress = progress;
    request.client = &*client;
    request.release = *manifest;
    request.release_dir = installed_dir;
    return download_release(request);
}

}  // namespace quarrydon
