// "/play" with the release behind the redirects a real web server sends, through the built
// launcher and Debian's nginx: `return 301`, `return 302` and `rewrite ... redirect` in front of
// the manifest and of the archive, each answer carrying the HTML page nginx writes into it, and
// chains of four hops (the most followed) and five (one too many).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/digest.hpp"
#include "support/fake_account_service.hpp"
#include "support/nginx_server.hpp"
#include "support/program_run.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;

// /return301/X, /return302/X and /rewrite/X all lead to /X; /hopN/X leads to /hopN-1/X and /hop1/X
// to /X. nginx makes every target absolute, except in /rewrite/, where it is sent as a path.
constexpr const char* k_redirects = R"(
        location ~ ^/return301/(.*)$ { return 301 /$1; }
        location ~ ^/return302/(.*)$ { return 302 http://127.0.0.1:@PORT@/$1; }
        location /rewrite/ {
            absolute_redirect off;
            rewrite ^/rewrite/(.*)$ /$1 redirect;
        }
        location ~ ^/hop5/(.*)$ { return 302 /hop4/$1; }
        location ~ ^/hop4/(.*)$ { return 302 /hop3/$1; }
        location ~ ^/hop3/(.*)$ { return 302 /hop2/$1; }
        location ~ ^/hop2/(.*)$ { return 302 /hop1/$1; }
        location ~ ^/hop1/(.*)$ { return 302 /$1; }
)";

class ReleaseServerRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        service.answer_sign_in("/v1/auth/login", "tok-123", "Kite");
        service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    }

    // A release of its own under /name/ on nginx, whose manifest names its archive through
    // archive_prefix (a redirect's path, or "" for none). Returns the archive's digest.
    std::string publish(const std::string& name, const std::string& archive_prefix) {
        const std::string archive = testing::build_zip({testing::zip_file(
            "bin/game", "#!/bin/sh\n# " + name + "\ncat >/dev/null\n", 0100755)});
        const std::string digest = testing::sha256_hex(archive);
        fs::create_directories(nginx.root() / name);
        testing::write_bytes(nginx.root() / name / "release.zip", archive);
        testing::write_bytes(nginx.root() / name / "manifest.json",
                             R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" +
                                 nginx.url(archive_prefix + "/" + name + "/release.zip") +
                                 R"(","sha256":")" + digest + R"(","size":)" +
                                 std::to_string(archive.size()) + R"(,"executable":"bin/game"}}})");
        return digest;
    }

    // Signs in and presses Play with the manifest at path on nginx; the reply to "/play" and the
    // progress text after it.
    std::pair<nlohmann::json, std::string> play(const std::string& manifest_path) {
        testing::RunningLauncher launcher(
            {"--backend", service.base_url(), "--manifest", nginx.url(manifest_path)}, std::nullopt,
            {{"XDG_STATE_HOME", state.path().string()}});
        EXPECT_TRUE(launcher.started());
        EXPECT_EQ(act(launcher, "/login", R"({"password":"pw","username":"vesna"})")
                      .value("signed_in", false),
                  true);
        auto reply = act(launcher, "/play");
        std::string progress = act(launcher, "/progress").value("notice", "");
        if (reply.value("notice", "") == "Game running.") testing::status_after_exit(launcher);
        return {reply, progress};
    }

    fs::path releases() const { return state.path() / "quarrydon" / "versions" / "linux-x86_64"; }

    testing::TempDir state;
    testing::FakeAccountService service;
    testing::NginxServer nginx{k_redirects};
};

TEST_F(ReleaseServerRedirect, ManifestAndArchiveBehindRedirectsAreInstalled) {
    ASSERT_TRUE(nginx.started()) << "these tests need nginx";
    const std::string prefixes[] = {"/return301", "/return302", "/rewrite", "/hop4"};
    for (std::size_t i = 0; i < std::size(prefixes); ++i) {
        const std::string& prefix = prefixes[i];
        SCOPED_TRACE(prefix);
        const std::string name = "release" + std::to_string(i);
        const std::string digest = publish(name, prefix);
        const auto [reply, progress] = play(prefix + "/" + name + "/manifest.json");
        EXPECT_EQ(reply.value("notice", ""), "Game running.") << reply.dump();
        EXPECT_EQ(progress, "Update ready. Starting game\u2026");
        EXPECT_TRUE(fs::is_regular_file(releases() / digest / ".complete"));
    }
}

// A fifth redirect is refused, for either request, with that request's message.
TEST_F(ReleaseServerRedirect, AFifthRedirectIsRefused) {
    ASSERT_TRUE(nginx.started()) << "these tests need nginx";
    publish("far-manifest", "");
    const auto [manifest_reply, manifest_progress] = play("/hop5/far-manifest/manifest.json");
    EXPECT_EQ(manifest_reply.value("error", ""), "Cannot check for updates. Please retry.")
        << manifest_reply.dump();
    EXPECT_EQ(manifest_progress, "Checking for updates\u2026");

    const std::string digest = publish("far-archive", "/hop5");
    const auto [archive_reply, archive_progress] = play("/far-archive/manifest.json");
    EXPECT_EQ(archive_reply.value("error", ""), "Update download failed. Please retry.")
        << archive_reply.dump();
    EXPECT_EQ(archive_progress, "Downloading update\u2026 0%");
    EXPECT_FALSE(fs::exists(releases() / digest));
}

}  // namespace
}  // namespace quarrydon
