// "/play" with a release manifest, through the built launcher: the release is downloaded,
// checked and installed before the game starts from it, the page can watch the progress, a
// launcher killed in the middle of an update never leaves a release that looks complete but is not
// (and what it leaves goes with the next update), and two launchers updating at once both start
// the release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/deep_tree.hpp"
#include "support/digest.hpp"
#include "support/fake_account_service.hpp"
#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/running_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace quarrydon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::act;
using testing::FakeAccountService;
using testing::read_text;
using testing::ReleaseAnswer;
using testing::ReleaseServer;
using testing::RunningLauncher;
using testing::sha256_hex;

class UpdatePlay : public ::testing::Test {
protected:
    void SetUp() override {
        service.answer_sign_in("/v1/auth/login", "tok-123", "Kite");
        service.answer("/v1/hangar", {200, "{}", "application/json", {}, 0ms});
    }

    // Publishes an archive of these entries; the executable is "bin/game".
    void publish(const std::vector<testing::ZipEntry>& entries, std::size_t piece = 0,
                 std::chrono::microseconds pause = {}) {
        archive = testing::build_zip(entries);
        digest = sha256_hex(archive);
        ReleaseAnswer answer{.status = 200, .body = archive, .piece = piece};
        if (pause.count() > 0)
            answer.between_pieces = [pause](std::size_t) { std::this_thread::sleep_for(pause); };
        serve(server, std::move(answer));
    }

    // Serves the published archive from release_server with this answer, and its manifest.
    void serve(ReleaseServer& release_server, ReleaseAnswer answer) {
        answer.body = archive;
        release_server.answer("/release.zip", std::move(answer));
        release_server.answer(
            "/manifest.json",
            {200,
             R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" + release_server.url("/release.zip") +
                 R"(","sha256":")" + digest + R"(","size":)" + std::to_string(archive.size()) +
                 R"(,"executable":"bin/game"}}})",
             {},
             {},
             false,
             0,
             {},
             false});
    }

    // The game: writes down its folder and asset root, then runs for a while.
    testing::ZipEntry game() const {
        return testing::zip_deflated(
            "bin/game",
            "#!/bin/sh\n{ pwd; printf '%s\\n' \"$BEVY_ASSET_ROOT\"; } > '" + record.string() +
                ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\nexec sleep 2\n",
            0100755);
    }

    std::unique_ptr<RunningLauncher> start() { return start_with(server); }

    // A launcher whose manifest comes from release_server.
    std::unique_ptr<RunningLauncher> start_with(ReleaseServer& release_server) {
        auto launcher = std::make_unique<RunningLauncher>(
            std::vector<std::string>{"--backend", service.base_url(), "--manifest",
                                     release_server.url("/manifest.json")},
            std::nullopt,
            std::vector<std::pair<std::string, std::string>>{
                {"XDG_STATE_HOME", state.path().string()}});
        EXPECT_TRUE(launcher->started());
        EXPECT_EQ(act(*launcher, "/login", R"({"password":"pw","username":"vesna"})")
                      .value("signed_in", false),
                  true);
        return launcher;
    }

    fs::path releases() const { return state.path() / "quarrydon" / "versions" / "linux-x86_64"; }

    std::vector<std::string> staging_folders() const {
        std::vector<std::string> found;
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(releases(), missing))
            if (entry.path().filename().string().starts_with(".incoming-"))
                found.push_back(entry.path().string());
        return found;
    }

    void wait_for_record() const {
        for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    }

    testing::TempDir state;
    testing::TempDir dir;
    fs::path record = dir.path() / "record";
    FakeAccountService service;
    ReleaseServer server;
    std::string archive;
    std::string digest;
};

TEST_F(UpdatePlay, InstallsTheReleaseAndStartsTheGameFromIt) {
    publish({game(), testing::zip_file("assets/readme.txt", "salvage\n"),
             testing::zip_folder("saves/")});
    auto launcher = start();
    EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
    EXPECT_EQ(act(*launcher, "/progress").value("notice", ""), "Update ready. Starting game\u2026");

    const fs::path release = releases() / digest;
    wait_for_record();
    EXPECT_EQ(read_text(record), release.string() + "\n" + release.string() + "\n");
    EXPECT_EQ(read_text(release / ".complete"), digest);
    EXPECT_EQ(read_text(release / "assets/readme.txt"), "salvage\n");
    EXPECT_TRUE(fs::is_directory(release / "saves"));
    EXPECT_TRUE(staging_folders().empty());

    // The next play finds it current and downloads nothing.
    EXPECT_EQ(testing::status_after_exit(*launcher).value("notice", ""),
              "Game closed. Ready to play.");
    EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
    EXPECT_EQ(act(*launcher, "/progress").value("notice", ""), "Game is up to date.");
    const auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/release.zip"), 1);
    testing::status_after_exit(*launcher);
}

TEST_F(UpdatePlay, AFailedUpdateStartsNothingAndKeepsTheProgressText) {
    publish({testing::zip_file("bin/game", "#!/bin/sh\n", 0100644)});
    // The archive on the server is not the one the manifest names.
    server.answer("/release.zip",
                  {200, std::string(archive.size(), 'x'), {}, {}, false, 0, {}, false});
    auto launcher = start();
    const auto reply = act(*launcher, "/play");
    EXPECT_EQ(reply.value("error", ""),
              "Update verification failed. Your previous installation is unchanged.");
    EXPECT_EQ(act(*launcher, "/status").value("running", true), false);
    EXPECT_EQ(act(*launcher, "/progress").value("notice", ""), "Downloading update\u2026 100%");
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_FALSE(fs::exists(releases() / digest));
}

// The user data folder is looked at only once a manifest names a release: a broken manifest is
// what the player hears of first, and an unsafe folder stops Play before any download.
TEST_F(UpdatePlay, AnUnsafeUserDataFolderStopsPlayOnceTheManifestIsRead) {
    publish({game()});
    const fs::path data = state.path() / "quarrydon";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);
    auto launcher = start();

    server.answer("/manifest.json", {200, "{}", {}, {}, false, 0, {}, false});
    EXPECT_EQ(act(*launcher, "/play").value("error", ""), "This release needs a newer launcher.");

    serve(server, {.status = 200});
    EXPECT_EQ(act(*launcher, "/play").value("error", ""),
              "Unsafe user data folder " + data.string() +
                  ": other users may write to it (remove their write permission)");
    EXPECT_EQ(act(*launcher, "/progress").value("notice", ""), "Checking for updates\u2026");
    const auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/release.zip"), 0);
    EXPECT_FALSE(fs::exists(data / "versions"));
}

TEST_F(UpdatePlay, AKilledUpdateIsNeverTakenForAnInstalledRelease) {
    // About 24 MB in 1,200 files of random bytes, sent in 64 KiB pieces with a short pause, so
    // that both the download and the extraction last long enough to be cut.
    std::mt19937_64 random(20261216);
    std::vector<testing::ZipEntry> entries{game()};
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 1200; ++i) {
        std::string content(20000, '\0');
        for (auto& byte : content) byte = static_cast<char>(random() & 0xff);
        files.emplace_back("data/" + std::to_string(i % 17) + "/chunk" + std::to_string(i),
                           content);
        entries.push_back(testing::zip_file(files.back().first, content));
    }
    publish(entries, 65536, 300us);

    // Kill points: at a random percentage of the download, and while installing (at once and
    // after a random delay).
    struct Kill {
        int percent;  // of the download; above 100: while installing
        int extra_ms;
    };
    std::uniform_int_distribution<int> percent(5, 95);
    std::uniform_int_distribution<int> extra(1, 60);
    // The last kill is in the download, so the run after the loop has a staging folder to sweep.
    const Kill kills[] = {
        {101, 0}, {101, extra(random)}, {percent(random), 0}, {percent(random), 0}};
    // How far the update has come, by its progress text: the percentage, 101 once installing.
    const auto reached = [](const std::string& text) {
        const std::string downloading = "Downloading update\u2026 ";
        if (text.starts_with(downloading)) return std::atoi(text.c_str() + downloading.size());
        if (text.starts_with("Installing") || text.starts_with("Update ready")) return 101;
        return -1;
    };
    std::vector<std::string> left_before;  // by the previous kill
    for (const auto& kill : kills) {
        SCOPED_TRACE(std::to_string(kill.percent) + "% +" + std::to_string(kill.extra_ms) + " ms");
        auto launcher = start();
        std::thread play([&] {
            (void)testing::post_action(launcher->port(), launcher->host(), launcher->token(),
                                       "/play");
        });
        for (int i = 0; i < 5000; ++i) {
            if (reached(act(*launcher, "/progress").value("notice", "")) >= kill.percent) break;
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kill.extra_ms));
        launcher->kill();  // SIGKILL: nothing of the launcher's own runs after it
        play.join();

        // The killed run's staging folder stays (a run killed while downloading always has one);
        // the one an earlier kill left went with this run's update.
        const auto left = staging_folders();
        EXPECT_LE(left.size(), 1u);
        if (kill.percent <= 100) {
            EXPECT_EQ(left.size(), 1u);
        }
        for (const auto& earlier : left_before) EXPECT_FALSE(fs::exists(earlier)) << earlier;
        left_before = left;

        // Whatever the moment, a release folder is either absent or whole.
        const fs::path release = releases() / digest;
        if (fs::exists(release / ".complete")) {
            for (const auto& [name, content] : files)
                ASSERT_EQ(read_text(release / name), content) << name;
        } else {
            EXPECT_FALSE(fs::exists(release)) << "a release folder without .complete";
        }
        fs::remove_all(release);  // the next kill starts from nothing again
    }

    // Left-over staging folders of killed runs do not stand in the way of a clean installation,
    // and go with it.
    ASSERT_EQ(staging_folders().size(), 1u);
    auto launcher = start();
    EXPECT_EQ(act(*launcher, "/play").value("notice", ""), "Game running.");
    for (const auto& [name, content] : files)
        ASSERT_EQ(read_text(releases() / digest / name), content) << name;
    EXPECT_EQ(staging_folders(), std::vector<std::string>{});
    testing::status_after_exit(*launcher);
}

// The menu entry clicked twice: two launchers of one player update to the same release at once.
// The second to finish finds the first one's release in place and starts the game from it; the
// first one's update sweeps nothing of the second's, which is still downloading.
TEST_F(UpdatePlay, TwoLaunchersUpdatingAtOnceBothStartTheRelease) {
    publish({game(), testing::zip_file("assets/readme.txt", "salvage\n")});
    // The slow launcher's download stops after its first piece until the release is in place.
    ReleaseServer slow_server;
    ReleaseAnswer slow{.status = 200, .piece = 64};
    const fs::path release = releases() / digest;
    slow.between_pieces = [&](std::size_t sent) {
        if (sent != 64) return;
        for (int i = 0; i < 2000 && !fs::exists(release); ++i) std::this_thread::sleep_for(10ms);
    };
    serve(slow_server, std::move(slow));
    auto slow_launcher = start_with(slow_server);
    auto fast_launcher = start();

    std::string slow_reply;
    std::thread slow_play([&] {
        slow_reply = testing::post_action(slow_launcher->port(), slow_launcher->host(),
                                          slow_launcher->token(), "/play");
    });
    const std::string first_piece =
        "Downloading update\u2026 " + std::to_string(64 * 100 / archive.size()) + "%";
    for (int i = 0; i < 2000; ++i) {
        if (act(*slow_launcher, "/progress").value("notice", "") == first_piece) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(staging_folders().size(), 1u);

    EXPECT_EQ(act(*fast_launcher, "/play").value("notice", ""), "Game running.");
    slow_play.join();
    EXPECT_EQ(nlohmann::json::parse(testing::body_of(slow_reply), nullptr, false)
                  .value("notice", ""),
              "Game running.")
        << slow_reply;
    EXPECT_EQ(act(*slow_launcher, "/progress").value("notice", ""),
              "Update ready. Starting game\u2026");
    EXPECT_EQ(read_text(release / "assets/readme.txt"), "salvage\n");
    EXPECT_EQ(staging_folders(), std::vector<std::string>{});
    testing::status_after_exit(*fast_launcher);
    testing::status_after_exit(*slow_launcher);
}

// An archive refused after an entry that made a folder chain far deeper than the launcher may hold
// descriptors (600 levels, 256 descriptors; a chain of thousands against the usual 1,024 is the
// same, only slower to make): the staging folder goes all the same.
TEST_F(UpdatePlay, ARefusedDeepArchiveLeavesNoStagingFolder) {
    publish({testing::zip_folder(testing::folder_chain_name(600)), testing::zip_file("../x", "x")});
    auto launcher = start();
    const rlimit few{256, 256};
    ASSERT_EQ(::prlimit(launcher->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    EXPECT_EQ(act(*launcher, "/play").value("error", ""), "Unsafe update archive path");
    EXPECT_EQ(staging_folders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarrydon
