#include "publish_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/backend_url.hpp"
#include "display_name.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "progress.hpp"
#include "release_folder.hpp"
#include "update/release_layout.hpp"
#include "update/release_manifest.hpp"
#include "update/release_signature.hpp"
#include "zip_writer.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_manifest_name = "release-manifest.json";

// A file is written under this name beside its place and renamed into place once complete.
fs::path partial_path(const fs::path& path) { return path.string() + ".partial"; }

// The address and the executable's name by the manifest's own rules, each refusal naming its
// option; then a whole manifest with them, as players' launchers would read it.
Result<void> check_options(const PublishOptions& options) {
    const std::string url = "--url " + display_name(options.url);
    const std::string executable = "--executable " + display_name(options.executable);
    if (!is_valid_utf8(options.url))
        return fail(url + ": not UTF-8 text, which a release manifest cannot hold");
    if (!is_valid_utf8(options.executable))
        return fail(executable + ": not UTF-8 text, which a release manifest cannot hold");
    if (auto allowed = validate_backend_url(options.url); !allowed)
        return fail(url + ": an archive address players' launchers refuse: HTTPS, or plain HTTP "
                          "on a loopback host, with no user name, password, query or fragment" +
                    players_would_see(allowed.error().message));
    if (auto path = check_release_path(options.executable); !path)
        return fail(executable + ": a name the launcher refuses" +
                    players_would_see(path.error().message));
    if (auto text =
            write_release_manifest({options.url, std::string(64, '0'), 1, options.executable});
        !text)
        return fail(url + " and " + executable + ": a manifest with them is refused" +
                    players_would_see(text.error().message));
    return {};
}

// The whole of text in a new file at path, created with the archive's mode (0644 under the
// umask) and on storage before it is closed.
Result<void> write_synced(const fs::path& path, std::string_view text) {
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return fail(system_error_text(errno));
    if (auto written = write_all(file.get(), text); !written) return written;
    if (auto synced = sync_descriptor(file.get()); !synced) return synced;
    if (::close(file.release()) != 0) return fail(system_error_text(errno));
    return {};
}

// Writes text to a partial file beside path and renames it into place, so that path holds the
// old file or the whole new one, also after a power loss; nothing is left under the partial name
// on failure.
Result<void> put_file(const fs::path& path, std::string_view text) {
    const fs::path partial = partial_path(path);
    std::error_code error;
    if (auto put = write_synced(partial, text); !put) {
        // A partly written file of ours goes; anything else found under the name stays.
        if (fs::is_regular_file(fs::symlink_status(partial, error))) fs::remove(partial, error);
        return fail(partial.string() + ": " + put.error().message);
    }
    fs::rename(partial, path, error);
    if (error) {
        const std::string message = path.string() + ": " + error.message();
        fs::remove(partial, error);
        return fail(message);
    }
    return {};
}

// Whether two paths name the same folder: the same file on the same device, so that links and
// bind mounts count as what they lead to.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output folder inside the game folder (or the game folder itself) would put each release,
// and the partial files of the one being written, into the next one.
Result<void> check_out_folder(const PublishOptions& options) {
    struct stat game;
    // A game folder that cannot be read is reported when it is read.
    if (::stat(options.game_folder.c_str(), &game) != 0 || !S_ISDIR(game.st_mode)) return {};
    std::error_code error;
    // The part of the path that exists with its links resolved, the rest without "." and "..".
    fs::path folder = fs::absolute(options.out, error);
    if (!error) folder = fs::weakly_canonical(folder, error);
    if (error) return fail("--out " + display_name(options.out.string()) + ": " + error.message());
    for (;;) {
        struct stat status;
        if (::stat(folder.c_str(), &status) == 0 && same_file(status, game))
            return fail("--out " + display_name(options.out.string()) +
                        ": inside the game folder " +
                        display_name(options.game_folder.string()) +
                        ", so each release would hold the ones published before it");
        if (folder == folder.parent_path()) return {};
        folder = folder.parent_path();
    }
}

}  // namespace

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

Result<std::string> archive_name(const std::string& url) {
    const std::string shown = "--url " + display_name(url);
    auto parsed = parse_url(url);
    if (!parsed) return fail(shown + ": not a URL");
    // The path as it is sent, percent-encoded where the address was not; a server maps it to a
    // file by decoding it, so that is the name to write: "my%20game.zip" is "my game.zip".
    const std::string& path = parsed->pathname;
    const std::string_view encoded = std::string_view(path).substr(path.rfind('/') + 1);
    for (std::size_t at = encoded.find('%'); at != std::string_view::npos;
         at = encoded.find('%', at + 1))
        if (at + 2 >= encoded.size() || !is_ascii_hex_digit(encoded[at + 1]) ||
            !is_ascii_hex_digit(encoded[at + 2]))
            return fail(shown + ": a \"%\" in the file name that starts no %XX escape, which "
                                "servers refuse (400 Bad Request)");
    const std::string name = percent_decode(encoded);
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return fail(shown + ": the file name decodes to one with a \"/\" (%2F) or NUL (%00), which "
                            "no file can have");
    if (!is_valid_utf8(name))
        return fail(shown + ": the file name decodes to " + display_name(name) +
                    ", which is not UTF-8 text");
    if (name.empty() || name == "." || name == ".." || !check_release_path(name))
        return fail(shown + ": the address must end in the archive's file name");
    // The manifest or its signature, or their partial files, would be written over the archive
    // or rename it away.
    const std::string signature_name = std::string(k_manifest_name) + ".sig";
    if (name == k_manifest_name || fs::path(name) == partial_path(std::string(k_manifest_name)) ||
        name == signature_name || fs::path(name) == partial_path(signature_name))
        return fail(shown + ": the archive would be named " + name +
                    ", as a file the publisher writes itself");
    return name;
}

Result<PublishedRelease> publish_release(const PublishOptions& options,
                                         const std::function<void()>& after_walk) {
    if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
    auto name = archive_name(options.url);
    if (!name) return std::unexpected(name.error());
    if (auto out = check_out_folder(options); !out) return std::unexpected(out.error());
    // A key that cannot be used is found before the archive is made.
    std::optional<ReleaseSigner> signer;
    if (options.sign_key) {
        auto loaded = ReleaseSigner::load(*options.sign_key);
        if (!loaded) return fail("--sign " + loaded.error().message);
        signer.emplace(std::move(*loaded));
    }

    auto release = read_release_folder(options.game_folder, options.executable);
    if (!release) return std::unexpected(release.error());
    if (after_walk) after_walk();

    if (auto made = make_directories(options.out); !made)
        return fail(options.out.string() + ": " + made.error().message);
    PublishedRelease published;
    published.archive = options.out / *name;
    published.manifest = options.out / k_manifest_name;
    published.entries = release->entries.size();

    Progress progress("Compressing " + count_of(release->entries.size(), "entry", "entries"),
                      release->total_bytes);
    auto written = write_release_archive(*release, published.archive,
                                         [&](std::uint64_t done) { progress.update(done); });
    progress.finish();
    if (!written) return std::unexpected(written.error());
    published.size = written->size;
    published.sha256 = written->sha256;

    auto manifest =
        write_release_manifest({options.url, written->sha256, written->size, options.executable});
    if (!manifest)
        return fail("the manifest is refused" + players_would_see(manifest.error().message));
    // The signature is made before either file is written, so a failure leaves no new manifest
    // beside an old signature.
    std::optional<std::string> signature;
    if (signer) {
        auto made = signer->sign(*manifest);
        if (!made) return std::unexpected(made.error());
        signature = std::move(*made);
    }
    if (auto put = put_file(published.manifest, *manifest); !put)
        return std::unexpected(put.error());
    if (signature) {
        published.signature = published.manifest.string() + ".sig";
        if (auto put = put_file(*published.signature, *signature); !put)
            return std::unexpected(put.error());
    }
    return published;
}

}  // namespace quarrydon::publish
