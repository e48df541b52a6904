// The updater with a release key, against a scripted release server on 127.0.0.1: the signature
// beside the manifest is fetched and checked before the manifest is read, every signature that is
// missing, malformed or wrong stops the update before anything is downloaded, and without a key
// nothing more than before goes on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "update/release_signature.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseAnswer;

// Serves one archive and its manifest and holds two release keys. The signature file is left to
// each test, because that is what the tests vary. The members at the end depend on one another, so
// their order matters.
class SignedUpdaterTest : public ::testing::Test {
protected:
    // Makes the key files that sign() later loads by name. A failed ASSERT here keeps the test
    // body from running with empty keys.
    void SetUp() override {
        auto key = make_release_key(keys_.path() / "release.pem");
        ASSERT_TRUE(key) << key.error().message;
        key_ = *key;
        auto other = make_release_key(keys_.path() / "other.pem");
        ASSERT_TRUE(other) << other.error().message;
        other_key_ = *other;
        server_.answer("/release.zip", {.body = archive_});
        server_.answer("/manifest.json", {.body = manifest_});
    }

    // The digest and size are computed from the archive itself, so this manifest passes both
    // download checks and any refusal must come from the signature. The URL contains the server's
    // address, so server_ must already exist.
    std::string manifest_for(const std::string& archive) const {
        return R"({"schema":1,"platforms":{"linux-x86_64":{"url":")" + server_.url("/release.zip") +
               R"(","sha256":")" + testing::sha256_hex(archive) + R"(","size":)" +
               std::to_string(archive.size()) + R"(,"executable":"bin/game"}}})";
    }

    // Signs with the private key file of that name in keys_. It uses EXPECT because ASSERT cannot
    // be used in a function that returns a value; if signing fails, the test is marked as failed
    // and gets an empty string.
    std::string sign(const std::string& manifest, const char* key_file = "release.pem") const {
        auto signer = ReleaseSigner::load(keys_.path() / key_file);
        EXPECT_TRUE(signer);
        auto signature = signer->sign(manifest);
        EXPECT_TRUE(signature);
        return signature ? *signature : std::string();
    }

    // The fourth argument is where HttpClientOptions would go and is left unset. The key is the
    // fifth, and nullopt there means a launcher without a key.
    Result<InstalledRelease> run(const std::optional<ReleaseKey>& key) {
        return Updater::run(server_.url("/manifest.json"), data_, progress_, std::nullopt, key);
    }

    // Installed releases land here. Tests delete this folder when the next run has to download
    // again.
    fs::path releases() const { return state_.path() / "versions" / "linux-x86_64"; }

    // Kept apart from state_, so the key files do not lie in the folder the updater writes to.
    testing::TempDir keys_;
    testing::TempDir state_;
    // Built from state_.path(), so it must be declared after state_.
    UserDataFolder data_ = given_user_data_folder(state_.path());
    testing::ReleaseServer server_;
    std::shared_ptr<UpdateProgress> progress_ = std::make_shared<UpdateProgress>();
    ReleaseKey key_;
    ReleaseKey other_key_;
    // Mode 0100755 marks a regular file that everyone may read and execute and its owner may
    // write, so the installed game can be started.
    const std::string archive_ =
        testing::build_zip({testing::zip_file("bin/game", "#!/bin/sh\n", 0100755)});
    // Its initializer calls manifest_for, which reads server_ and archive_. Members are built in
    // order of declaration, so moving this above either of them would read an object that does not
    // exist yet.
    const std::string manifest_ = manifest_for(archive_);
};

// For each case the manifest and its signature answer are replaced and the updater runs once. The
// requests made, the message and the folders on disk then show how far the run got.
TEST_F(SignedUpdaterTest, OnlyAManifestSignedByTheKeyIsInstalled) {
    const std::string signature = sign(manifest_);
    std::string changed = manifest_;
    changed[changed.find("bin/game")] = 'B';  // still a valid manifest, one byte apart
    const std::string unverified(k_update_not_verified);
    // The text for a signature that could not be fetched because its redirect was refused, as
    // opposed to one that was absent or did not match.
    const std::string retry = "Cannot check for updates. Please retry.";

    server_.answer("/other/manifest.json", {.body = manifest_});
    // Holds the valid signature, so the case redirected here must end in an installed release.
    server_.answer("/elsewhere.sig", {.body = signature});

    // The defaults describe a refused update. A case that installs leaves message empty and lists
    // its own requests.
    struct Case {
        const char* name;
        std::string manifest;                      // served at /manifest.json
        std::optional<ReleaseAnswer> answer = {};  // at /manifest.json.sig; none: 404
        std::string redirect_to = {};              // instead, a redirect there
        const ReleaseKey* key = nullptr;           // the launcher's; none: the signing key
        std::string message = {};                  // empty: installed
        // A refused run stops after asking for the signature. /release.zip missing from this list
        // is what proves that nothing was downloaded.
        std::vector<std::string> requests = {"/manifest.json", "/manifest.json.sig"};
    };
    // The signature file is 88 characters and a line end, 89 bytes in all, which is why the body
    // cut off on the wire declares 89 but sends 40. The oversized one begins with the valid
    // signature, so its size alone must refuse it. The 2048 bytes sent without a length can only
    // be caught by counting them as they arrive. The 500 answer carries the valid signature too,
    // so the status must count. The three cases that install have to stay last, because they leave
    // the "versions" folder behind.
    const Case cases[] = {
        {.name = "one byte of the manifest changed",
         .manifest = changed,
         .answer = ReleaseAnswer{.body = signature},
         .message = unverified},
        {.name = "missing (404)", .manifest = manifest_, .answer = {}, .message = unverified},
        {.name = "a server failure",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.status = 500, .body = signature},
         .message = unverified},
        {.name = "empty",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = ""},
         .message = unverified},
        {.name = "cut short",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature.substr(0, 40)},
         .message = unverified},
        {.name = "its body cut off on the wire",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature.substr(0, 40), .declared_length = 89},
         .message = unverified},
        {.name = "of another manifest",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = sign(changed)},
         .message = unverified},
        {.name = "made with another key",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = sign(manifest_, "other.pem")},
         .message = unverified},
        {.name = "checked with another key",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature},
         .key = &other_key_,
         .message = unverified},
        {.name = "larger than a signature file may be",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature + std::string(1024, '\n')},
         .message = unverified},
        {.name = "larger, with no length given",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = std::string(2048, 'A'), .close_delimited = true},
         .message = unverified},
        {.name = "a redirect off loopback over plain HTTP",
         .manifest = manifest_,
         .redirect_to = "http://10.255.255.1/manifest.json.sig",
         .message = retry},
        {.name = "a redirect is followed under the rule",
         .manifest = manifest_,
         .redirect_to = "/elsewhere.sig",
         .requests = {"/manifest.json", "/manifest.json.sig", "/elsewhere.sig", "/release.zip"}},
        {.name = "signed",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature},
         .requests = {"/manifest.json", "/manifest.json.sig", "/release.zip"}},
        {.name = "signed, without the line end",
         .manifest = manifest_,
         .answer = ReleaseAnswer{.body = signature.substr(0, 88)},
         .requests = {"/manifest.json", "/manifest.json.sig", "/release.zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/manifest.json", {.body = c.manifest});
        // Exactly one of the two is set up at this path: the redirect, or an answer that falls
        // back to 404.
        if (!c.redirect_to.empty()) {
            server_.redirect("/manifest.json.sig", c.redirect_to);
        } else {
            server_.answer(
                "/manifest.json.sig",
                c.answer ? *c.answer : ReleaseAnswer{.status = 404, .body = "not found"});
        }
        // The server's log keeps growing from case to case. Its length before the run marks where
        // this run's requests begin.
        const std::size_t before = server_.requests().size();

        auto result = run(c.key != nullptr ? *c.key : key_);
        const std::vector<std::string> all = server_.requests();
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            c.requests);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(fs::is_regular_file(result->executable_path));
            // Without this the next accepted case would find the release up to date and not ask
            // for /release.zip. The parent folder "versions" stays, so a refused case placed after
            // this one would fail its check that no such folder exists.
            fs::remove_all(releases());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.message);
            // Refused before the manifest was read: no folder made, nothing downloaded.
            EXPECT_FALSE(fs::exists(state_.path() / "versions"));
        }
    }
}

// Runs once beside a valid signature and once beside garbage, and expects the same two requests
// and an installed release both times.
TEST_F(SignedUpdaterTest, WithoutAKeyNoSignatureIsAskedFor) {
    // Whatever is published beside the manifest, a launcher without a key neither asks for it nor
    // minds it.
    for (const std::string& beside : {sign(manifest_), std::string("garbage")}) {
        server_.answer("/manifest.json.sig", {.body = beside});
        const std::size_t before = server_.requests().size();
        auto result = run(std::nullopt);
        ASSERT_TRUE(result) << result.error().message;
        const std::vector<std::string> all = server_.requests();
        // The whole list is compared, so a request for /manifest.json.sig would fail the test even
        // if its answer were ignored.
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"/manifest.json", "/release.zip"}));
        // Makes the second round download again; otherwise its list would lack /release.zip.
        fs::remove_all(releases());
    }
}

// Guards the order of two checks: the signature comes before the test for an installed release. In
// the other order, an unsigned manifest naming a release already on disk would be accepted.
TEST_F(SignedUpdaterTest, AnInstalledReleaseStillNeedsASignedManifest) {
    server_.answer("/manifest.json.sig", {.body = sign(manifest_)});
    // Installs the release and leaves it in place for the two runs below.
    ASSERT_TRUE(run(key_));
    // The same manifest, now unsigned: the release on disk is current, but nothing of the
    // manifest is believed without its signature.
    server_.answer("/manifest.json.sig", {.status = 404});
    auto again = run(key_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, k_update_not_verified);
    // Without a key the same manifest and the same server answers succeed, so the refusal above
    // came from the missing signature and not from the release on disk.
    EXPECT_TRUE(run(std::nullopt));
}

}  // namespace
}  // namespace quarrydon
