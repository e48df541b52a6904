#include "update/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "update/background_flush.hpp"
#include "update/extract_archive.hpp"
#include "update/paced_sync.hpp"

namespace quarrydon {

namespace {

// Everything written on the file system that holds path, folders included, put on storage.
Result<void> sync_file_system_at(const std::filesystem::path& path) {
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(system_error_text(errno));
    return sync_file_system(folder.get());
}

// Unlinks a file on a thread of its own, and waits for it when it goes out of scope. Without a
// thread the staging folder's removal unlinks it later. A failure leaves it for that removal too.
class ArchiveDiscard {
public:
    explicit ArchiveDiscard(const std::filesystem::path& path) {
        try {
            thread_ = std::thread([path] { ::unlink(path.c_str()); });
        } catch (const std::exception&) {  // no thread, or no memory for the path's copy
        }
    }
    ArchiveDiscard(const ArchiveDiscard&) = delete;
    ArchiveDiscard& operator=(const ArchiveDiscard&) = delete;
    ~ArchiveDiscard() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// Something is already at the release's place. Another launcher of this player's (the menu entry
// clicked twice) may have installed the same release meanwhile, and its game may be running from
// it: a current release there is taken as this run's own; anything else is left alone.
Result<InstalledRelease> take_existing_release(const InstallRequest& request) {
    if (!is_installed_release(request.release_dir, request.executable))
        return fail("An incomplete installation exists; remove that version folder and retry.");
    request.progress->set({.phase = UpdatePhase::ready});
    return InstalledRelease{request.release_dir / request.executable, request.release_dir};
}

// The extracted files go to storage in passes while the extraction runs, one syncfs for each
// 16 MiB of them: the disk then writes while the files are made, and the sync before the rename
// waits only for what the last pass did not reach. Steps much larger leave the disk idle on a
// release of many small files; much smaller ones make the journal commit more often.
constexpr std::uint64_t k_sync_pass_step = 16u << 20;

// "bundle" made and the archive extracted into it, its files on their way to storage.
Result<void> extract_into_bundle(const InstallRequest& request,
                                 const std::filesystem::path& bundle) {
    if (auto made = make_new_folder(bundle, 0755); !made) return made;
    UniqueFd archive(::open(request.download.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive) return fail(system_error_text(errno));
    UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(system_error_text(errno));
    PacedSync passes([&folder] { return sync_file_system(folder.get()); }, k_sync_pass_step);
    const auto extracted =
        extract_archive(archive, bundle, shutdown_flag(), k_max_release_entries,
                        [&passes](std::uint64_t bytes) { passes.written(bytes); });
    // A pass's write-back failure might not be reported again by the sync that follows.
    auto synced = passes.finish();
    if (!extracted) return extracted;
    return synced;
}

}  // namespace

Result<InstalledRelease> install_release(const InstallRequest& request) {
    if (request.flush != nullptr)
        request.flush->release();
    else
        request.progress->set({.phase = UpdatePhase::installing});
    const std::filesystem::path bundle = staged_bundle(request.staging);
    const auto extracted = extract_into_bundle(request, bundle);
    // The download's flush came first: its failure is the outcome, whatever the extraction's.
    if (request.flush != nullptr)
        if (auto flushed = request.flush->wait(); !flushed)
            return std::unexpected(flushed.error());
    if (!extracted) return std::unexpected(extracted.error());

    if (!is_executable_file_at(bundle / request.executable))
        return fail(std::string(k_missing_executable));
    if (auto marked = write_file(complete_marker(bundle), request.sha256); !marked)
        return std::unexpected(marked.error());

    if (exists_at(request.release_dir)) return take_existing_release(request);
    // The archive has served. Unlinking hundreds of MB costs a good part of a second of the file
    // system's time, which is spent while the sync below waits for the disk; the staging folder's
    // removal at the end then finds only the empty folder.
    const ArchiveDiscard discard(request.download);
    // A release folder that holds ".complete" must hold the whole release, also after a power
    // loss: its content goes to storage before the rename makes it visible.
    if (auto synced = sync_file_system_at(bundle); !synced) return std::unexpected(synced.error());
    // Another launcher may have put its release there since the test above; the rename then
    // refuses to replace it.
    auto moved = rename_unless_taken(bundle, request.release_dir);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return take_existing_release(request);
    // The rename itself is on storage once the releases folder is. If that sync fails, the
    // release is in place and whole all the same; at worst a power loss now takes the rename back
    // and the next run installs it again.
    if (UniqueFd releases(
            ::open(request.release_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        releases)
        ::fsync(releases.get());

    request.progress->set({.phase = UpdatePhase::ready});
    return InstalledRelease{request.release_dir / request.executable, request.release_dir};
}

}  // namespace quarrydon
