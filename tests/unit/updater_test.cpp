// The updater against a scripted release server on 127.0.0.1: the manifest request, the
// up-to-date test, the download with its checks and progress texts, and the staging folder that
// never outlives a run.

#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "support/deep_tree.hpp"
#include "support/digest.hpp"
#include "support/program_run.hpp"
#include "support/free_port.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/tree_listing.hpp"
#include "support/zip_builder.hpp"
#include "update/update_client.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReleaseAnswer;
using testing::ReleaseServer;
using testing::sha256_hex;

// Digest and size are taken as given, so a test can declare values that do not match the archive.
// The strings are pasted in without JSON escaping and must contain no quotes or backslashes.
std::string manifest_for(const std::string& url, const std::string& sha256, std::size_t size,
                         const std::string& executable = "bin/game") {
    return R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" + url + R"(","sha256":")" +
           sha256 + R"(","size":)" + std::to_string(size) + R"(,"executable":")" + executable +
           R"("}}})";
}

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// return. New files get no execute permission; a test that needs an executable must add it.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Gives each test an empty user data folder, a scripted server and a progress object it can read
// during and after a run. Nothing is served until a test sets it up.
class UpdaterTest : public ::testing::Test {
protected:
    // Only names the path and does not create it, so a test can also see that a run made no
    // folder.
    fs::path releases() const { return state_.path() / "versions" / "linux-x86_64"; }

    // Everything under the releases folder, as "name" or "name/" for folders, one level deep.
    std::vector<std::string> release_entries() const {
        std::vector<std::string> names;
        // With an error code, a missing folder gives an iterator already at its end instead of an
        // exception. "No releases folder" and "an empty one" therefore both give an empty list.
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(releases(), missing))
            names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
        // Directory order is unspecified, and callers compare the result with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    void serve_manifest(const std::string& body) {
        server_.answer("/manifest.json", {200, body, {}, {}, false, 0, {}, false});
    }

    // A manifest for the archive at /release.zip with these bytes and this declared size.
    void serve_release(const std::string& archive_digest, std::size_t size, ReleaseAnswer archive) {
        // Digest and size go into the manifest independently of the bytes served, which is how the
        // failure cases make the two disagree.
        serve_manifest(manifest_for(server_.url("/release.zip"), archive_digest, size));
        server_.answer("/release.zip", std::move(archive));
    }

    // Runs without a release key and with the default HTTP options. Tests that need another
    // address or other options call Updater::run themselves.
    Result<InstalledRelease> run() {
        return Updater::run(server_.url("/manifest.json"), data_, progress_);
    }

    testing::TempDir state_;  // the user data folder
    // Must stay below state_, whose path it is built from. A test may replace it to send run() to
    // another folder.
    UserDataFolder data_ = given_user_data_folder(state_.path());
    ReleaseServer server_;
    // Shared with the updater, so the server's callbacks can read the progress while a run is
    // under way.
    std::shared_ptr<UpdateProgress> progress_ = std::make_shared<UpdateProgress>();
};

// Each answer stops the run at the manifest, so every case must end with the phase still at
// checking.
TEST_F(UpdaterTest, ManifestFailuresHaveTheirMessages) {
    struct Case {
        const char* name;
        ReleaseAnswer answer;
        std::string message;
    };
    // 1 MiB is 1,048,576 bytes, and this is one more. Spaces alone are not valid JSON either, so
    // getting "too large" instead of "invalid" shows that the limit comes before parsing.
    const std::string limit_body(1'048'577, ' ');
    // In the case cut short, {"schema":1 is 11 bytes of a declared 100, which leaves the 89 in the
    // message. In the last case the body {} is read and refused for lacking a known schema, which
    // shows that a Location header on a 200 answer is not followed.
    const Case cases[] = {
        {.name = "404",
         .answer = {.status = 404, .body = "gone"},
         .message = "Release manifest unavailable"},
        {.name = "503",
         .answer = {.status = 503, .body = "later"},
         .message = "Release manifest unavailable"},
        {.name = "one byte over the limit",
         .answer = {.status = 200, .body = limit_body},
         .message = "Release manifest too large"},
        {.name = "over the limit, no length",
         .answer = {.status = 200, .body = limit_body, .close_delimited = true},
         .message = "Release manifest too large"},
        {.name = "not JSON",
         .answer = {.status = 200, .body = "<html>"},
         .message = "Invalid release manifest"},
        {.name = "cut short",
         .answer = {.status = 200, .body = "{\"schema\":1", .declared_length = 100},
         .message = "transfer closed with 89 bytes remaining to read"},
        {.name = "200 with a redirect's Location is read",
         .answer = {.status = 200, .body = "{}", .headers = {{"Location", "/elsewhere"}}},
         .message = "This release needs a newer launcher."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/manifest.json", c.answer);
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // None of these answers may move the display on to the download.
        EXPECT_EQ(progress_->value().phase, UpdatePhase::checking);
    }
}

// The counterpart of the case one byte over: at exactly 1,048,576 bytes the manifest is read, and
// the run fails later, at the archive.
TEST_F(UpdaterTest, AManifestOfExactlyTheLimitIsRead) {
    // Nothing listens on this port, so the archive request fails at once, and its message shows
    // that the manifest was accepted.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/r.zip";
    std::string body = manifest_for(refused, std::string(64, 'a'), 1);
    // Pads with trailing spaces, which JSON allows after the value, so the content stays valid
    // while the size reaches the limit.
    body.resize(1'048'576, ' ');
    serve_manifest(body);
    // It parses; the run goes on to the archive, on a port where nobody listens.
    progress_->set({.phase = UpdatePhase::ready});
    // The phase was set to ready beforehand, so the value checked below must have been written by
    // this run.
    auto result = Updater::run(server_.url("/manifest.json"), data_, progress_,
                               HttpClientOptions{2s, 1s, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Update download failed. Please retry.");
    // The total of 1 is the size declared in the manifest. It is shown before any byte has
    // arrived.
    EXPECT_EQ(progress_->value(), (UpdateProgressValue{UpdatePhase::downloading, 0, 1}));
}

// A refused connection gives the player the general retry text and not the system's error.
TEST_F(UpdaterTest, NoAnswerMeansRetry) {
    auto refused = Updater::run(
        "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/m", data_,
        progress_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot check for updates. Please retry.");
}

TEST_F(UpdaterTest, TheManifestAddressMustPassTheUrlRule) {
    for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
             {"http://10.0.0.1/m.json",
              "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
             {"nonsense", "Invalid backend URL"}}) {
        auto result = Updater::run(url, data_, progress_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, RedirectsAreFollowedUpToFourTimes) {
    // /r1 -> /r2 -> /r3 -> /r4 -> /manifest.json is four redirects; one more hop is refused.
    const std::string digest(64, 'b');
    serve_manifest(manifest_for(server_.url("/release.zip"), digest, 3));
    // The archive is missing on purpose. "Update download unavailable" then means the manifest was
    // reached and read, without needing a real release.
    server_.answer("/release.zip", {404, "", {}, {}, false, 0, {}, false});
    // The first three hops give a relative Location, which has to be resolved against the current
    // address. The fourth gives an absolute one with a query and a fragment.
    for (int i = 1; i <= 4; ++i)
        server_.redirect("/r" + std::to_string(i), i == 4 ? server_.url("/manifest.json?x=1#f")
                                                          : "/r" + std::to_string(i + 1));
    // Registered with the query but without "#f", since a fragment is not sent to the server.
    server_.answer(
        "/manifest.json?x=1",
        {200, manifest_for(server_.url("/release.zip"), digest, 3), {}, {}, false, 0, {}, false});
    // One more step in front of the same chain makes five redirects.
    server_.redirect("/r0", "/r1");

    auto four = Updater::run(server_.url("/r1"), data_, progress_);
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().message, "Update download unavailable");  // the manifest was read

    // The fifth redirect is refused while still looking for the manifest, so the message is about
    // checking and not about downloading.
    auto five = Updater::run(server_.url("/r0"), data_, progress_);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().message, "Cannot check for updates. Please retry.");
}

// Tests the rule by itself, without a server. The second argument counts the addresses already
// requested: it is 1 at the first redirect and 4 at the fourth, which is still allowed, and 5 is
// refused.
TEST(UpdateRedirectRule, JudgesTheParsedTarget) {
    struct Case {
        std::string target;
        int visited;
        bool followed;
    };
    const Case cases[] = {
        {.target = "https://cdn.quarrydon.example/r.zip?sig=1#part",
         .visited = 1,
         .followed = true},
        {.target = "https://cdn.quarrydon.example/r.zip", .visited = 4, .followed = true},
        {.target = "https://cdn.quarrydon.example/r.zip", .visited = 5, .followed = false},
        {.target = "http://127.0.0.1:8080/r.zip", .visited = 1, .followed = true},
        {.target = "http://127.1/r.zip", .visited = 1, .followed = true},
        {.target = "http://localhost/r.zip", .visited = 1, .followed = true},
        {.target = "http://[::1]/r.zip", .visited = 1, .followed = true},
        {.target = "http://cdn.quarrydon.example/r.zip", .visited = 1, .followed = false},
        {.target = "http://127.0.0.1.cdn.quarrydon.example/r.zip", .visited = 1, .followed = false},
        {.target = "ftp://127.0.0.1/r.zip", .visited = 1, .followed = false},
        {.target = "https://user@cdn.quarrydon.example/r.zip", .visited = 1, .followed = false},
        {.target = "https://:pw@cdn.quarrydon.example/r.zip", .visited = 1, .followed = false},
        {.target = "https://", .visited = 1, .followed = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " after " + std::to_string(c.visited));
        auto verdict = check_update_redirect(c.target, c.visited);
        EXPECT_EQ(verdict.has_value(), c.followed);
        // The reason is the same text whichever part of the rule failed. A run does not show it to
        // the player but replaces it with a retry message.
        if (!verdict) {
            EXPECT_EQ(verdict.error().message, "Unsafe update redirect");
        }
    }
}

// The archive has its own allowance of four redirects and its own retry text, which starts with
// "Update download failed".
TEST_F(UpdaterTest, TheArchiveRequestFollowsTheSameRedirectRule) {
    // /a1 -> /a2 -> /a3 -> /a4 -> /game.zip is four redirects; /a0 adds a fifth; /away leaves
    // loopback over plain HTTP.
    const std::string archive =
        testing::build_zip({testing::zip_file("bin/game", "#!/bin/sh\n", 0100755)});
    server_.answer("/game.zip", {.body = archive});
    for (int i = 1; i <= 4; ++i)
        server_.redirect("/a" + std::to_string(i),
                         i == 4 ? server_.url("/game.zip") : "/a" + std::to_string(i + 1));
    server_.redirect("/a0", "/a1");
    server_.redirect("/away", "http://10.255.255.1/game.zip");
    struct Case {
        const char* first;
        bool installed;
        std::vector<std::string> requests;  // after the manifest's
    };
    // The case that installs must come last. All three manifests name the same digest, so once the
    // release is on disk a later run would be up to date and request no archive. For /a0 the list
    // ends at /a4: the fifth redirect is answered but its target is not requested.
    const Case cases[] = {
        {"/a0", false, {"/a0", "/a1", "/a2", "/a3", "/a4"}},
        {"/away", false, {"/away"}},
        {"/a1", true, {"/a1", "/a2", "/a3", "/a4", "/game.zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        serve_manifest(manifest_for(server_.url(c.first), sha256_hex(archive), archive.size()));
        // The extra 1 skips this run's request for the manifest, leaving just those made for the
        // archive.
        const std::size_t before = server_.requests().size() + 1;
        auto result = run();
        EXPECT_EQ(result.has_value(), c.installed);
        if (!result) {
            EXPECT_EQ(result.error().message, "Update download failed. Please retry.");
        }
        const auto requests = server_.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()), c.requests);
    }
}

// Uses lstat, so a link is judged itself and not what it points to. The mask keeps the permission
// bits together with set-user-ID, set-group-ID and sticky. A missing path gives 0, which matches
// none of the modes expected here.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Looks at the staging folder from the server's callback, halfway through the download, since it
// is gone again once the run has ended.
TEST_F(UpdaterTest, TheDownloadRunsInItsOwnRandomlyNamedPrivateStagingFolder) {
    const std::string archive = "0123456789";
    // Whatever is put in the staging folder goes with it, but only that: a link placed there is
    // removed, not what it leads to.
    testing::TempDir elsewhere;
    write_file(elsewhere.path() / "keep", "kept");
    // Taken before the run and compared afterwards. The size check at the end makes sure the
    // listing really saw the file "keep".
    const auto kept = testing::list_tree(elsewhere.path());
    std::vector<std::string> during;
    mode_t staging_mode = 0;
    std::mutex during_lock;  // filled on the server's thread
    // Ten bytes in pieces of five, so the callback comes once in the middle, with 5 bytes sent.
    ReleaseAnswer watched{.body = archive, .piece = 5};
    watched.between_pieces = [&](std::size_t sent) {
        if (sent != 5) return;
        std::lock_guard lock(during_lock);
        during = release_entries();
        // With any other number of entries there is no folder to inspect. The size check after the
        // run reports that on the test's own thread.
        if (during.size() != 1) return;
        const fs::path staging = releases() / during[0];
        staging_mode = mode_of(staging);
        // A cleanup that followed links would delete "keep" through this one.
        fs::create_directory_symlink(elsewhere.path(), staging / "link");
    };
    serve_release(sha256_hex(archive), archive.size(), watched);
    // With a umask of 0 nothing is taken away from the modes the updater asks for, so the 0700
    // seen must be its own choice. The umask belongs to the whole process and is put back straight
    // after the run.
    const mode_t previous = ::umask(0);
    (void)run();  // ten bytes are no archive; what matters is where they went
    ::umask(previous);
    std::lock_guard lock(during_lock);
    ASSERT_EQ(during.size(), 1u);
    // ".incoming-", 32 lower-case hexadecimal digits, and "/" for a folder.
    const std::string_view name = during[0];
    // 10 characters of prefix, 32 digits and the slash make 43. The slash was added by
    // release_entries and is not part of the name on disk.
    EXPECT_TRUE(name.size() == 43 && name.starts_with(".incoming-") && name.ends_with("/") &&
                name.substr(10, 32).find_first_not_of("0123456789abcdef") == std::string::npos)
        << name;
    EXPECT_EQ(staging_mode, 0700u);
    // The run failed, and the staging folder went with it, planted link included.
    EXPECT_EQ(release_entries(), std::vector<std::string>{});
    EXPECT_EQ(testing::list_tree(elsewhere.path()), kept);
    EXPECT_EQ(kept.size(), 1u);
}

// Under a umask of 0, a folder made with the usual 0777 or a file made with 0666 would keep those
// modes and show up here.
TEST_F(UpdaterTest, FoldersHaveFixedModesWhateverTheUmask) {
    // The second file is given no mode and must end up as 0644. Its folders have no entries of
    // their own in the archive, so they are created from the file's path and need their modes set
    // as well.
    const std::string archive =
        testing::build_zip({testing::zip_file("bin/game", "#!/bin/sh\n", 0100755),
                            testing::zip_file("data/maps/ridge.map", "ridge")});
    serve_release(sha256_hex(archive), archive.size(), {.body = archive});
    const mode_t previous = ::umask(0);
    auto result = run();
    ::umask(previous);
    ASSERT_TRUE(result) << result.error().message;
    const fs::path release = releases() / sha256_hex(archive);
    // The two outer folders are closed to other users, while everything inside the release is
    // readable. The release folder itself must therefore not keep the 0700 of a staging folder.
    const std::pair<fs::path, mode_t> expected[] = {
        {releases().parent_path(), 0700},
        {releases(), 0700},
        {release, 0755},
        {release / "bin", 0755},
        {release / "data" / "maps", 0755},
        {release / "bin" / "game", 0755},
        {release / "data" / "maps" / "ridge.map", 0644},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
}

// The log must hold the first request alone, and the player gets the same retry text as for a
// server that does not answer.
TEST_F(UpdaterTest, ARefusedRedirectIsNeverFollowed) {
    server_.redirect("/off-loopback", "http://10.255.255.1/manifest.json");
    auto result = Updater::run(server_.url("/off-loopback"), data_, progress_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cannot check for updates. Please retry.");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/off-loopback"});
}

// Repeats the limit of four redirects over TLS and adds a step down from HTTPS to plain HTTP off
// loopback, which must be refused although the first address was secure.
TEST_F(UpdaterTest, RedirectsOverHttpsAreJudgedHopByHop) {
    auto certificates = testing::make_test_certificates("127.0.0.1");
    ASSERT_TRUE(certificates) << certificates.error().message;
    // The server takes its certificate and key as file paths, so they are written out under state_
    // and go away with it.
    write_file(state_.path() / "tls" / "server.pem", certificates->server_cert_pem);
    write_file(state_.path() / "tls" / "server.key", certificates->server_key_pem);
    httplib::SSLServer tls((state_.path() / "tls" / "server.pem").c_str(),
                           (state_.path() / "tls" / "server.key").c_str());
    ASSERT_TRUE(tls.is_valid());
    // Bound before the thread starts, because the handlers below put the port into the absolute
    // addresses they send.
    const int port = tls.bind_to_any_port("127.0.0.1");
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    // /hop/N redirects to /hop/N-1; /hop/0 is the manifest, whose archive is missing.
    tls.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        // The number in the path is how many redirects are left: /hop/4 passes through 3, 2 and 1
        // and reaches /hop/0 with the fourth.
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content(manifest_for(base + "/release.zip", std::string(64, 'a'), 5),
                            "application/json");
        } else {
            res.status = 302;
            res.set_header("Location", base + "/hop/" + std::to_string(n - 1));
        }
    });
    tls.Get("/to-plain-http", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "http://10.255.255.1/manifest.json");
    });
    // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
    std::thread serving([&] { tls.listen_after_bind(); });

    // The certificates come from a test authority that the system does not know. Without its
    // certificate here the connection would fail before any redirect could be judged.
    const HttpClientOptions trust_test_ca{5s, 2s, certificates->ca_pem};
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/hop/4", "Update download unavailable"},  // four redirects: the manifest was read
        {"/hop/5", "Cannot check for updates. Please retry."},
        {"/to-plain-http", "Cannot check for updates. Please retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = Updater::run(base + c.path, data_, progress_, trust_test_ca);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
    // Stop must come before join, since the serving thread does not return until then. Joining
    // here also ends the handlers before the local variables they refer to go away.
    tls.stop();
    serving.join();
}

// A release counts as installed when its folder has the ".complete" marker and an executable that
// may be executed. Both are put in place by hand here.
TEST_F(UpdaterTest, AnInstalledReleaseIsUpToDateWithoutAnyDownload) {
    const std::string digest(64, 'C');  // the folder is named as the manifest spells it
    // The archive answer is left empty because it must not be asked for; the log at the end
    // confirms that.
    serve_release(digest, 10, {});
    write_file(releases() / digest / ".complete", "");
    write_file(releases() / digest / "bin" / "game", "#!/bin/sh\n");
    // write_file leaves the file without execute permission, and without that permission the
    // release would not count as current.
    fs::permissions(releases() / digest / "bin" / "game", fs::perms::owner_exec,
                    fs::perm_options::add);
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->release_dir, releases() / digest);
    EXPECT_EQ(result->executable_path, releases() / digest / "bin/game");
    EXPECT_EQ(progress_->value().phase, UpdatePhase::up_to_date);
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/manifest.json"});
}

// Only a redirect that is followed has its body skipped: a 3xx without a Location is an answer
// like any other, so its manifest is read and its archive verified.
TEST_F(UpdaterTest, AThreeHundredAnswerWithoutATargetIsReadLikeAnyOther) {
    const std::string archive = "abc";
    // The manifest and the archive both come with status 300 and no Location, so both requests
    // have to treat it as an ordinary answer.
    server_.answer("/manifest.json", {.status = 300,
                                      .body = manifest_for(server_.url("/release.zip"),
                                                           sha256_hex(archive), archive.size())});
    server_.answer("/release.zip", {.status = 300, .body = archive});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid update archive");  // "abc" passed its digest check
}

TEST_F(UpdaterTest, AReleaseFolderWithoutItsExecutableIsNotCurrent) {
    const std::string archive = "abc";
    serve_release(sha256_hex(archive), archive.size(), {200, archive, {}, {}, false, 0, {}, false});
    // The marker alone, with no executable beside it, must not be taken for an installed release.
    write_file(releases() / sha256_hex(archive) / ".complete", "");
    auto result = run();
    ASSERT_FALSE(result);
    // Had the folder been accepted, the last request would be the one for the manifest. The run
    // still fails, because "abc" is not a zip archive.
    EXPECT_EQ(server_.requests().back(), "/release.zip");

    // Nor with an executable that may not be executed: "up to date" would never start.
    write_file(releases() / sha256_hex(archive) / "bin" / "game", "#!/bin/sh\n");
    result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(server_.requests().back(), "/release.zip");
}

// Each case breaks the download in one way. The earlier release placed beside it shows that
// cleaning up removes the staging folder and nothing else.
TEST_F(UpdaterTest, DownloadFailuresHaveTheirMessagesAndLeaveNothingBehind) {
    const std::string archive = "0123456789";
    // All cases declare the digest of these ten bytes; the declared size and the answer are what
    // change.
    const std::string digest = sha256_hex(archive);
    write_file(releases() / "earlier" / ".complete", "x");
    struct Case {
        const char* name;
        std::size_t size;
        ReleaseAnswer answer;
        std::string message;
    };
    // "ends early" sends all ten bytes, so the digest matches, and only the declared size of 11
    // can refuse it. "other bytes" is the reverse: the size is right and the digest is wrong. In
    // "too long, no length" there is no header to compare with, so the tenth byte has to be
    // noticed as it arrives. A connection that breaks after 4 of 10 bytes gets the retry text
    // instead of the verification one.
    const Case cases[] = {
        {.name = "404",
         .size = 10,
         .answer = {.status = 404, .body = ""},
         .message = "Update download unavailable"},
        {.name = "503",
         .size = 10,
         .answer = {.status = 503, .body = "busy"},
         .message = "Update download unavailable"},
        {.name = "one byte too long",
         .size = 9,
         .answer = {.status = 200, .body = archive},
         .message = "Update is larger than advertised"},
        {.name = "too long, no length",
         .size = 9,
         .answer = {.status = 200, .body = archive, .close_delimited = true, .piece = 1},
         .message = "Update is larger than advertised"},
        {.name = "cut short",
         .size = 10,
         .answer = {.status = 200, .body = archive.substr(0, 4), .declared_length = 10},
         .message = "Update download interrupted. Please retry."},
        {.name = "connection reset",
         .size = 10,
         .answer = {.status = 200,
                    .body = archive.substr(0, 4),
                    .declared_length = 10,
                    .reset_after_body = true},
         .message = "Update download interrupted. Please retry."},
        {.name = "ends early",
         .size = 11,
         .answer = {.status = 200, .body = archive, .close_delimited = true},
         .message = "Update verification failed. Your previous installation is unchanged."},
        {.name = "other bytes",
         .size = 10,
         .answer = {.status = 200, .body = "9876543210"},
         .message = "Update verification failed. Your previous installation is unchanged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_release(digest, c.size, c.answer);
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // No staging folder and no release folder for the failed digest may remain.
        EXPECT_EQ(release_entries(), std::vector<std::string>{"earlier/"});
    }
}

// The server and the launcher move in step: the server holds back each byte until the progress
// shows the one before it, so no value can be skipped unseen.
TEST_F(UpdaterTest, ProgressIsShownAfterEveryPiece) {
    const std::string archive = "zip";
    std::vector<UpdateProgressValue> seen;
    std::mutex seen_lock;  // filled on the server's thread
    // No length: the download cannot end before the server closes, so the text after the last
    // byte can be seen too.
    ReleaseAnswer slow{.status = 200, .body = archive, .close_delimited = true, .piece = 1};
    // Before each byte and after the last, wait until the launcher has shown what it has.
    slow.between_pieces = [&](std::size_t sent) {
        const UpdateProgressValue expected{UpdatePhase::downloading, sent, archive.size()};
        // Waits at most 500 times 10 ms, about 5 seconds. If the value does not come, whatever is
        // shown then is recorded and the comparison below fails, rather than the test hanging.
        for (int i = 0; i < 500 && progress_->value() != expected; ++i)
            std::this_thread::sleep_for(10ms);
        std::lock_guard lock(seen_lock);
        seen.push_back(progress_->value());
    };
    // Upper-case digest: matches the lower-case one computed.
    std::string upper = sha256_hex(archive);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    serve_release(upper, archive.size(), slow);
    auto result = run();
    ASSERT_FALSE(result);  // three bytes are no archive; what matters is how far it got
    std::lock_guard lock(seen_lock);
    const auto downloaded = [](std::uint64_t done) {
        return UpdateProgressValue{UpdatePhase::downloading, done, 3};
    };
    // Four values for three bytes: the callback comes once before the first byte and once after
    // each.
    EXPECT_EQ(seen, (std::vector<UpdateProgressValue>{downloaded(0), downloaded(1), downloaded(2),
                                                      downloaded(3)}));
    // The digest was accepted in spite of its capitals, since the phase moved on to installing
    // before the archive was refused.
    EXPECT_EQ(progress_->value().phase, UpdatePhase::installing);
    EXPECT_EQ(release_entries(), std::vector<std::string>{});
}

// The user data folder is asked for once per run, and only once the manifest names a release;
// its failure is the run's.
TEST_F(UpdaterTest, TheUserDataFolderIsAskedForOnlyOnceTheManifestIsValid) {
    int asked = 0;
    // Counts its calls and fails each time, so the test sees both when the folder is asked for and
    // what becomes of the error.
    const UserDataFolder unusable = [&]() -> Result<fs::path> {
        ++asked;
        return fail("Cannot locate your user data directory");
    };
    // A valid manifest with no entry for this platform. The run ends there, before the folder is
    // needed.
    serve_manifest(R"({"schema":1,"platforms":{}})");
    auto result = Updater::run(server_.url("/manifest.json"), unusable, progress_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No game release for this platform");
    EXPECT_EQ(asked, 0);

    serve_release(std::string(64, 'a'), 1, {});
    result = Updater::run(server_.url("/manifest.json"), unusable, progress_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cannot locate your user data directory");
    // The count is still 1 in total, so the first run did not ask and the second asked once.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(progress_->value().phase, UpdatePhase::checking);
    // Two runs and two manifest requests: without a folder to put it in, the archive is not
    // requested.
    EXPECT_EQ(server_.requests(),
              (std::vector<std::string>{"/manifest.json", "/manifest.json"}));
}

TEST_F(UpdaterTest, FolderFailuresCarryTheSystemText) {
    // The user data folder is a file: the releases folder cannot be made under it.
    write_file(state_.path() / "versions", "not a folder");
    serve_release(std::string(64, 'a'), 1, {});
    auto result = run();
    ASSERT_FALSE(result);
    // Searches inside the message, as the system's text may have other words around it.
    EXPECT_EQ(result.error().message.find("Not a directory") != std::string::npos, true)
        << result.error().message;
}

// Two launchers of one player updating to the same release at once (the menu entry clicked
// twice), each from a server of its own: the second finds the first one's release in place when
// its own is ready, and starts that one. Neither touches the other's staging folder meanwhile.
TEST_F(UpdaterTest, TwoRunsOfTheSameReleaseAtOnceBothEndWithIt) {
    const std::string archive =
        testing::build_zip({testing::zip_file("bin/game", "#!/bin/sh\n", 0100755),
                            testing::zip_file("data/map", "ridge")});
    const std::string digest = sha256_hex(archive);
    // Counts the staging folders of both runs, as the two share one releases folder.
    const auto staging_count = [&] {
        std::size_t count = 0;
        for (const std::string& name : release_entries())
            if (name.starts_with(".incoming-")) ++count;
        return count;
    };
    // Gives up after 2000 times 10 ms, about 20 seconds, and returns whether the condition holds
    // by then. A run that goes wrong thus ends in a failed check and not in an endless wait.
    const auto wait_for = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
        return condition();
    };
    // The first run's download waits until the second run has its staging folder as well.
    std::atomic<bool> overlapped{false};
    // The whole archive is one piece, so waiting at 0 bytes sent holds back the entire download.
    ReleaseAnswer first{.body = archive, .piece = archive.size()};
    first.between_pieces = [&](std::size_t sent) {
        // Two staging folders at the same moment prove that both runs had found no installed
        // release and were already downloading.
        if (sent == 0) overlapped = wait_for([&] { return staging_count() == 2; });
    };
    serve_release(digest, archive.size(), first);
    // The second run's download waits until the first one's release is in place.
    std::atomic<bool> installed_first{false};
    // A server of its own lets the second run wait for something different from the first. The two
    // waits cannot block each other: the first needs just the second's staging folder, and the
    // second then needs the first's finished release.
    ReleaseServer second_server;
    ReleaseAnswer second{.body = archive, .piece = archive.size()};
    second.between_pieces = [&](std::size_t sent) {
        if (sent == 0) installed_first = wait_for([&] { return fs::exists(releases() / digest); });
    };
    second_server.answer("/release.zip", second);
    second_server.answer("/manifest.json",
                         {.body = manifest_for(second_server.url("/release.zip"), digest,
                                               archive.size())});

    const auto second_progress = std::make_shared<UpdateProgress>();
    // Written by the second thread and read after join, so it needs no lock. It is optional
    // because there is no result until that run has ended.
    std::optional<Result<InstalledRelease>> second_result;
    std::thread second_run([&] {
        second_result = Updater::run(second_server.url("/manifest.json"), data_, second_progress);
    });
    auto first_result = run();
    // Must come before second_result is read below.
    second_run.join();
    EXPECT_TRUE(overlapped);
    EXPECT_TRUE(installed_first);
    for (const auto* result : {&first_result, &*second_result}) {
        ASSERT_TRUE(*result) << (*result).error().message;
        EXPECT_EQ((*result)->release_dir, releases() / digest);
        EXPECT_EQ((*result)->executable_path, releases() / digest / "bin/game");
    }
    // Both end at ready and not at up_to_date, because each one downloaded the archive itself,
    // even though the second starts the release the first had put in place.
    EXPECT_EQ(progress_->value().phase, UpdatePhase::ready);
    EXPECT_EQ(second_progress->value().phase, UpdatePhase::ready);
    // One release folder is left, and both staging folders are gone, including that of the run
    // that came second.
    EXPECT_EQ(release_entries(), std::vector<std::string>{digest + "/"});
    EXPECT_EQ(testing::read_text(releases() / digest / "data/map"), "ridge");
}

// An archive refused after an entry that made a folder chain far deeper than the descriptors
// allowed still leaves no staging folder behind.
TEST_F(UpdaterTest, ARefusedArchiveLeavesNoStagingFolderHoweverDeepItsFolders) {
    // The order of entries matters: the chain of 600 folders is created first, and then "../x",
    // which would leave the staging folder, causes the refusal.
    const std::string archive = testing::build_zip(
        {testing::zip_folder(testing::folder_chain_name(600)), testing::zip_file("../x", "x")});
    serve_release(sha256_hex(archive), archive.size(), {.body = archive});
    // With 256 descriptors, a cleanup that kept one open for each of the 600 levels would run out
    // partway down and leave the rest behind.
    const testing::DescriptorLimit limit(256);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Unsafe update archive path");
    // The refusal was reported above; this checks that the cleanup got to the bottom of the chain
    // as well.
    EXPECT_EQ(release_entries(), std::vector<std::string>{});
}

// A file system of its own, small enough to fill: a tmpfs, which only root may mount. Unmounted
// (and so emptied) when the owner goes away.
class SmallDisk {
public:
    // Mounts over a temporary folder. A failure is recorded and not thrown, so the test can skip
    // itself and give the reason.
    explicit SmallDisk(const char* size) {
        if (::mount("quarrydon-test", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    (std::string("size=") + size + ",mode=0700").c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    // The body of a destructor runs before its members are destroyed, so the disk is unmounted
    // before folder_ is removed. MNT_DETACH lets go of the mount even if something in it is still
    // open. If mounting failed there is nothing to undo.
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return folder_.path(); }

private:
    testing::TempDir folder_;
    bool mounted_ = false;
    std::string error_;
};

// Fills the disk at two different points, while downloading and while unpacking, and expects the
// same error and an untouched earlier release from both.
TEST_F(UpdaterTest, AFullDiskStopsTheUpdateAndLeavesTheEarlierReleaseAsItWas) {
    SmallDisk disk("512k");
    if (!disk.mounted())
        GTEST_SKIP() << "filling a disk needs a small tmpfs, and mounting one needs root: "
                     << disk.error();
    // Replaces the fixture's folder, so run() now writes to the small disk.
    data_ = given_user_data_folder(disk.path());
    // This local path hides the fixture's releases(), which still points into state_.
    const fs::path releases = disk.path() / "versions" / "linux-x86_64";
    write_file(releases / "earlier" / "bin" / "game", "#!/bin/sh\necho earlier\n");
    fs::permissions(releases / "earlier" / "bin" / "game", fs::perms::owner_all);
    write_file(releases / "earlier" / ".complete", "");
    // The state that both failed runs have to leave behind.
    const auto before = testing::list_tree(releases);

    // Bytes that do not fit as they come, and an archive that fits but whose game does not.
    const std::string too_big_to_download(768 * 1024, 'q');
    // The content is a single repeated letter and compresses to a small archive. The download fits
    // on the disk, while the 768 KiB game does not fit into 512 KiB.
    const std::string expands_too_far = testing::build_zip(
        {testing::zip_deflated("bin/game", std::string(768 * 1024, 'x'), 0100755)});
    // Guards the premise: an archive that grew too large would fill the disk during the download,
    // and unpacking would go untested.
    ASSERT_LT(expands_too_far.size(), 64u * 1024);
    for (const std::string* archive : {&too_big_to_download, &expands_too_far}) {
        SCOPED_TRACE(archive == &too_big_to_download ? "download" : "extraction");
        serve_release(sha256_hex(*archive), archive->size(), {.body = *archive});
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "No space left on device");
        // Removing the staging folder also frees its space, so the second case starts with as much
        // room as the first.
        EXPECT_EQ(testing::list_tree(releases), before);  // no staging or release folder left
    }
}

}  // namespace
}  // namespace quarrydon
