#include "release_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "display_name.hpp"
#include "platform/files.hpp"
#include "platform/remove_tree.hpp"
#include "platform/sha256.hpp"
#include "platform/shutdown_signals.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "publish_release.hpp"
#include "update/download.hpp"
#include "update/extract_archive.hpp"
#include "update/install.hpp"
#include "update/release_manifest.hpp"
#include "update/release_signature.hpp"
#include "update/zip_archive.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

// A new, private folder below the system's temporary folder, removed with what is in it.
class TemporaryFolder {
public:
    // In $TMPDIR, or /tmp without it.
    static Result<TemporaryFolder> make() {
        const char* tmpdir = std::getenv("TMPDIR");
        const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : "/tmp";
        std::string pattern = (base / "quarrydon-check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail("cannot make a temporary folder in " + display_name(base.string()) +
                        ": " + system_error_text(errno));
        return TemporaryFolder(pattern);
    }
    TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // However deep the tree an archive made in it (a refused archive may have made one thousands
    // of folders deep before the refusal), it goes with a bounded number of descriptors.
    ~TemporaryFolder() {
        if (!path_.empty()) (void)remove_tree(path_);
    }
    const fs::path& path() const { return path_; }

private:
    explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// A file of the release, opened to be read. A link is followed (a studio's own files may be links),
// but what is opened must be a regular file: a named pipe, a device such as /dev/zero or a folder
// would hold the check up for ever or make no sense, and is refused before a byte is read. It is
// looked at before it is opened, so no pipe or device is opened at all; and opened without
// waiting (O_NONBLOCK) and looked at again, in case something else took its place meanwhile.
Result<UniqueFd> open_regular_file(const fs::path& path) {
    const std::string shown = display_name(path.string());
    const auto not_regular = [&] { return fail(shown + ": not a regular file"); };
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return fail(shown + ": " + system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return not_regular();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return fail(shown + ": " + system_error_text(errno));
    if (::fstat(file.get(), &status) != 0) return fail(shown + ": " + system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return not_regular();
    return file;  // O_NONBLOCK changes nothing for a regular file
}

// The launcher's own verdict, as the line says it.
std::unexpected<LauncherError> refused(const LauncherError& error) {
    return fail("a player's launcher refuses this release: " + error.message);
}

// All of a file up to limit bytes; nullopt when it holds more.
Result<std::optional<std::string>> read_to_end(const UniqueFd& file, const fs::path& path,
                                               std::size_t limit, char* buffer) {
    std::string body;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, 256 * 1024);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(display_name(path.string()) + ": " + system_error_text(errno));
        if (got == 0) return std::optional<std::string>(std::move(body));
        body.append(buffer, static_cast<std::size_t>(got));
        if (body.size() > limit) return std::optional<std::string>();
    }
}

// The first entry whose name the ZIP reader hands back as another name (it reads a name that is
// not marked UTF-8 and holds a control character or a stray non-ASCII byte as CP437): the
// launcher installs such a release, but not with the names it holds.
Result<void> check_names_unchanged(const UniqueFd& file) {
    auto archive = ZipArchive::open(file);
    if (!archive) return refused(archive.error());
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* held = zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
        const char* read = zip_get_name(archive->get(), index, 0);
        if (held == nullptr || read == nullptr) return refused({archive->error_text()});
        if (std::string_view(held) != std::string_view(read))
            return fail("a player's launcher installs this release, but names an entry "
                        "otherwise than the archive holds it: " + display_name(held) +
                        " becomes " + display_name(read));
    }
    return {};
}

}  // namespace

Result<CheckedRelease> check_release(const fs::path& manifest_path,
                                     const std::optional<fs::path>& archive_path,
                                     const std::optional<std::string>& public_key) {
    std::optional<ReleaseKey> key;
    if (public_key) {
        auto parsed = parse_release_key(*public_key);
        if (!parsed)
            return fail("--key " + display_name(*public_key) + ": " + parsed.error().message);
        key = *parsed;
    }
    const auto buffer = std::make_unique<char[]>(256 * 1024);
    auto manifest = open_regular_file(manifest_path);
    if (!manifest) return std::unexpected(manifest.error());
    auto body = read_to_end(*manifest, manifest_path, k_manifest_limit, buffer.get());
    if (!body) return std::unexpected(body.error());
    if (!*body) return refused({std::string(k_manifest_too_large)});
    if (key) {
        // What a launcher fetches beside the manifest; one that is missing, or larger than a
        // launcher reads, is refused as it would be.
        const fs::path signature_path = manifest_path.string() + ".sig";
        std::optional<std::string> signature;
        if (exists_at(signature_path)) {
            auto opened = open_regular_file(signature_path);
            if (!opened) return std::unexpected(opened.error());
            auto read = read_to_end(*opened, signature_path, k_signature_limit, buffer.get());
            if (!read) return std::unexpected(read.error());
            signature = std::move(*read);
        }
        if (!signature) return refused({std::string(k_update_not_verified)});
        if (auto verified = verify_release_signature(*key, **body, *signature); !verified)
            return refused(verified.error());
    }
    auto release = parse_release_manifest(**body);
    if (!release) return refused(release.error());

    CheckedRelease checked;
    checked.executable = release->executable;
    if (archive_path) {
        checked.archive = *archive_path;
    } else {
        auto name = archive_name(release->url);
        if (!name) return std::unexpected(name.error());
        checked.archive = manifest_path.parent_path() / *name;
    }

    // What the download would have received, and the digest it would have computed.
    // Read from this one descriptor to the end: digest, ZIP reader and extraction alike.
    auto opened = open_regular_file(checked.archive);
    if (!opened) return std::unexpected(opened.error());
    const UniqueFd archive = std::move(*opened);
    const std::string shown_archive = display_name(checked.archive.string());
    struct stat status;
    if (::fstat(archive.get(), &status) != 0)
        return fail(shown_archive + ": " + system_error_text(errno));
    checked.size = static_cast<std::uint64_t>(status.st_size);
    if (checked.size > release->size) return refused({std::string(k_larger_than_advertised)});
    auto digest = Sha256::create();
    if (!digest) return std::unexpected(digest.error());
    std::uint64_t read_bytes = 0;  // a file still being written may grow while it is read
    for (;;) {
        if (shutdown_requested()) return fail("interrupted");
        const ssize_t got = ::read(archive.get(), buffer.get(), 256 * 1024);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(shown_archive + ": " + system_error_text(errno));
        if (got == 0) break;
        read_bytes += static_cast<std::uint64_t>(got);
        if (read_bytes > release->size) return refused({std::string(k_larger_than_advertised)});
        digest->update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    checked.size = read_bytes;
    if (checked.size != release->size ||
        digest->finish_hex() != ascii_lowercase(release->sha256))
        return refused({std::string(k_verification_failed)});

    // The installation's own extraction, into a folder of its own that goes again.
    auto temporary = TemporaryFolder::make();
    if (!temporary) return std::unexpected(temporary.error());
    const fs::path bundle = temporary->path() / "bundle";
    if (auto made = make_new_folder(bundle, 0755); !made) return std::unexpected(made.error());
    if (auto extracted = extract_archive(archive, bundle); !extracted)
        return refused(extracted.error());
    if (!is_executable_file_at(bundle / release->executable))
        return refused({std::string(k_missing_executable)});
    if (auto names = check_names_unchanged(archive); !names) return std::unexpected(names.error());
    return checked;
}

}  // namespace quarrydon::publish
