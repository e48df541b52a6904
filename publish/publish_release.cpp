#include "publish_release.hpp"

#include <nlohmann/json.hpp>

#include "config/backend_url.hpp"
#include "display_name.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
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

// The JSON writer throws on text that is not UTF-8; the callers have refused such text already.
Result<std::string> manifest_text(const std::string& url, const std::string& sha256,
                                  std::uint64_t size, const std::string& executable) {
    try {
        const nlohmann::ordered_json manifest = {
            {"schema", 1},
            {"platforms",
             {{"linux-x86_64",
               {{"url", url}, {"sha256", sha256}, {"size", size}, {"executable", executable}}}}}};
        return manifest.dump(2) + "\n";
    } catch (const nlohmann::json::exception& error) {
        return fail(std::string("the manifest cannot be written: ") + error.what());
    }
}

std::string players_would_see(std::string_view launcher_text) {
    return " (players would see \"" + std::string(launcher_text) + "\")";
}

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
    auto text = manifest_text(options.url, std::string(64, '0'), 1, options.executable);
    if (!text) return std::unexpected(text.error());
    if (auto rules = parse_release_manifest(*text); !rules)
        return fail(url + " and " + executable + ": a manifest with them is refused" +
                    players_would_see(rules.error().message));
    return {};
}

}  // namespace

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}


Result<std::string> archive_name(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("--url " + display_name(url) + ": not a URL");
    const std::string& path = parsed->pathname;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || !check_release_path(name))
        return fail("--url " + display_name(url) +
                    ": the address must end in the archive's file name");
    return name;
}

Result<PublishedRelease> publish_release(const PublishOptions& options,
                                         const std::function<void()>& after_walk) {
    if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
    auto name = archive_name(options.url);
    if (!name) return std::unexpected(name.error());

    auto release = read_release_folder(options.game_folder, options.executable);
    if (!release) return std::unexpected(release.error());
    if (after_walk) after_walk();

    if (auto made = make_directories(options.out); !made)
        return fail(options.out.string() + ": " + made.error().message);
    PublishedRelease published;
    published.archive = options.out / *name;
    published.manifest = options.out / "release-manifest.json";
    published.entries = release->entries.size();

    Progress progress("Compressing " + count_of(release->entries.size(), "entry", "entries"),
                      release->total_bytes);
    auto written = write_release_archive(*release, published.archive, k_max_archive_bytes,
                                         [&](std::uint64_t done) { progress.update(done); });
    progress.finish();
    if (!written) return std::unexpected(written.error());
    published.size = written->size;
    published.sha256 = written->sha256;

    auto text = manifest_text(options.url, written->sha256, written->size, options.executable);
    if (!text) return std::unexpected(text.error());
    const std::string& manifest = *text;
    if (auto accepted = parse_release_manifest(manifest); !accepted)
        return fail("the manifest is refused" + players_would_see(accepted.error().message));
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
