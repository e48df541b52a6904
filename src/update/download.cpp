#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "update/background_flush.hpp"
#include "update/install.hpp"
#include "update/trailing_digest.hpp"

namespace quarrydon {

Result<InstalledRelease> download_release(const DownloadRequest& request) {
    const std::filesystem::path download = staged_download(request.staging);
    // Read back too, by the digest's thread.
    UniqueFd file(
        ::open(download.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file.get() < 0) return fail(system_error_text(errno));

    request.progress->set({UpdatePhase::downloading, 0, request.release.size});
    auto digest = TrailingDigest::start(file.get());
    if (!digest) return std::unexpected(digest.error());

    const std::uint64_t size = request.release.size;
    std::uint64_t received = 0;
    EarlyWriteBack write_back(file.get());
    const HttpBodySink sink = [&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        // The chunk that crosses the advertised size is not written.
        if (received > size) return fail(std::string(k_larger_than_advertised));
        if (auto written = write_all(file.get(), chunk); !written) return written;
        write_back.written(chunk.size());
        (*digest)->written(chunk.size());
        request.progress->set({UpdatePhase::downloading, received, size});
        return {};
    };
    auto response = request.client->get(request.release.url, sink);
    if (!response) return fail("Update download failed. Please retry.");
    if (response->status >= 400 && response->status <= 599)
        return fail("Update download unavailable");
    if (response->body_failure) {
        // Stopped by the sink above: its own reason; cut short by the server or the network: ours.
        if (response->body_failure->kind == FailureKind::body_refused)
            return fail(std::move(response->body_failure->message));
        return fail("Update download interrupted. Please retry.");
    }

    // The digest has read the file back from the page cache; from here on only the flush uses it.
    auto hex = (*digest)->finish();
    if (!hex) {
        // A flush that fails decides first, as it would had it come before the digest.
        if (auto synced = sync_descriptor(file.get()); !synced) return std::unexpected(synced.error());
        return std::unexpected(hex.error());
    }
    // The file goes to storage while it is verified and extracted. Its failure is still the
    // update's failure (the installation waits for it before marking or moving anything), and
    // "Installing update…" is shown only once it is on storage and verified.
    const auto progress = request.progress;
    BackgroundFlush flush(std::move(file),
                          [progress] { progress->set({.phase = UpdatePhase::installing}); });

    if (received != size || *hex != ascii_lowercase(request.release.sha256)) {
        if (auto synced = flush.wait(); !synced) return std::unexpected(synced.error());
        return fail(std::string(k_verification_failed));
    }

    InstallRequest install;
    install.staging = request.staging;
    install.download = download;
    install.progress = request.progress;
    install.sha256 = request.release.sha256;
    install.executable = request.release.executable;
    install.release_dir = request.release_dir;
    install.flush = &flush;
    return install_release(install);
}

}  // namespace quarrydon
