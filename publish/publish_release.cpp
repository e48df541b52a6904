#include "publish_release.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/url.hpp"
#include "progress.hpp"
#include "release_folder.hpp"
#include "update/release_layout.hpp"
#include "update/release_manifest.hpp"
#include "zip_writer.hpp"

namespace quarrydon::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_max_archive_bytes = 700'000'000;

std::string manifest_text(const std::string& url, const std::string& sha256, std::uint64_t size,
                          const std::string& executable) {
    const nlohmann::ordered_json manifest = {
        {"schema", 1},
        {"platforms",
         {{"linux-x86_64",
           {{"url", url}, {"sha256", sha256}, {"size", size}, {"executable", executable}}}}}};
    return manifest.dump(2) + "\n";
}

}  // namespace

Result<std::string> archive_name(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("--url " + url + ": not a URL");
    const std::string& path = parsed->pathname;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || !check_release_path(name))
        return fail("--url " + url + ": the address must end in the archive's file name");
    return name;
}

Result<PublishedRelease> publish_release(const PublishOptions& options) {
    // The address and the executable's name first, by the manifest's own rules, before any work.
    const std::string zeros(64, '0');
    if (auto rules = parse_release_manifest(manifest_text(options.url, zeros, 1, options.executable));
        !rules)
        return fail("--url " + options.url + " and --executable " + options.executable +
                    ": a manifest with them is refused (players would see \"" +
                    rules.error().message + "\")");
    auto name = archive_name(options.url);
    if (!name) return std::unexpected(name.error());

    auto release = read_release_folder(options.game_folder, options.executable);
    if (!release) return std::unexpected(release.error());

    if (auto made = make_directories(options.out); !made)
        return fail(options.out.string() + ": " + made.error().message);
    PublishedRelease published;
    published.archive = options.out / *name;
    published.manifest = options.out / "release-manifest.json";
    published.entries = release->entries.size();

    Progress progress("Compressing " + std::to_string(release->entries.size()) + " entries",
                      release->total_bytes);
    auto written = write_release_archive(*release, published.archive, k_max_archive_bytes,
                                         [&](std::uint64_t done) { progress.update(done); });
    progress.finish();
    if (!written) return std::unexpected(written.error());
    published.size = written->size;
    published.sha256 = written->sha256;

    const std::string manifest =
        manifest_text(options.url, written->sha256, written->size, options.executable);
    if (auto accepted = parse_release_manifest(manifest); !accepted)
        return fail("the manifest is refused (players would see \"" + accepted.error().message + "\")");
    const fs::path partial = published.manifest.string() + ".partial";
    if (auto put = write_file(partial, manifest); !put)
        return fail(partial.string() + ": " + put.error().message);
    std::error_code error;
    fs::rename(partial, published.manifest, error);
    if (error) {
        fs::remove(partial, error);
        return fail(published.manifest.string() + ": " + error.message());
    }
    return published;
}

}  // namespace quarrydon::publish
