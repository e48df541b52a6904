// quarrydon-publish's signing from the outside: --keygen makes a private key file only new and
// private and prints the public key; --sign writes the signature beside the manifest, which
// --check --key judges as a player's launcher with that key does, and which the launcher's updater
// accepts; a key that cannot sign is refused before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/program_run.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "update/release_signature.hpp"
#include "update/update_progress.hpp"
#include "update/updater.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string k_prefix = "quarrydon-publish: ";
const std::string k_not_verified =
    "a player's launcher refuses this release: Update could not be verified; the installed game "
    "is unchanged.";

class Signing : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path out = dir.path() / "out";
    fs::path manifest = out / "release-manifest.json";
    fs::path signature = out / "release-manifest.json.sig";

    void SetUp() override {
        fs::create_directories(game / "bin");
        std::ofstream(game / "bin/game") << "#!/bin/sh\nexit 0\n";
        fs::permissions(game / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
    }

    testing::ProgramRun publish(const std::vector<std::string>& args) {
        return testing::run_program(testing::built_publisher(), args, {"PATH=/usr/bin:/bin"},
                                    dir.path(), 120s);
    }
    // The public key --keygen printed, without its line end; empty when it failed.
    std::string keygen(const std::string& name) {
        const auto run = publish({"--keygen", (dir.path() / name).string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with('\n'));
        return run.exit_code == 0 ? run.out.substr(0, run.out.size() - 1) : std::string();
    }
    testing::ProgramRun publish_signed(const std::string& url, const std::string& key_file) {
        return publish({game.string(), "--executable", "bin/game", "--url", url, "--out",
                        out.string(), "--sign", (dir.path() / key_file).string()});
    }
    testing::ProgramRun check(const std::string& public_key) {
        return publish({"--check", manifest.string(), "--key", public_key});
    }
    static std::string refusal(const testing::ProgramRun& run) {
        std::string line = run.err.substr(0, run.err.find('\n'));
        return line.starts_with(k_prefix) ? line.substr(k_prefix.size()) : "unexpected: " + run.err;
    }
};

TEST_F(Signing, KeygenWritesANewPrivateKeyAndPrintsThePublicOne) {
    // Private whatever the umask the studio's shell has.
    const mode_t old_umask = ::umask(0);
    const std::string key = keygen("release.pem");
    ::umask(old_umask);
    ASSERT_TRUE(parse_release_key(key)) << key;
    struct stat status {};
    ASSERT_EQ(::stat((dir.path() / "release.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(testing::read_text(dir.path() / "release.pem")
                    .starts_with("-----BEGIN PRIVATE KEY-----\n"));

    // Never over a key that is there: that would lose the studio its key.
    const std::string before = testing::read_text(dir.path() / "release.pem");
    const auto again = publish({"--keygen", (dir.path() / "release.pem").string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(refusal(again), (dir.path() / "release.pem").string() + ": File exists");
    EXPECT_TRUE(again.out.empty());
    EXPECT_EQ(testing::read_text(dir.path() / "release.pem"), before);

    EXPECT_NE(keygen("other.pem"), key);
}

TEST_F(Signing, CheckJudgesTheSignatureAsTheLauncherDoes) {
    const std::string key = keygen("release.pem");
    const std::string other_key = keygen("other.pem");
    const auto published = publish_signed("https://cdn.example.test/q.zip", "release.pem");
    ASSERT_EQ(published.exit_code, 0) << published.err;
    EXPECT_NE(published.out.find(", signed in " + signature.string()), std::string::npos)
        << published.out;
    const std::string signed_manifest = testing::read_text(manifest);
    const std::string good_signature = testing::read_text(signature);
    EXPECT_EQ(good_signature.size(), 89u);

    const auto checked = check(key);
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.out.find("its signature is the key's"), std::string::npos) << checked.out;
    // Without --key the signature is not looked at, as by a launcher without a key.
    fs::remove(signature);
    EXPECT_EQ(publish({"--check", manifest.string()}).exit_code, 0);

    std::string changed = signed_manifest;
    changed[changed.find("bin/game")] = 'B';
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;  // none: no signature file
        std::string key;
        std::string line;  // empty: accepted
    };
    const Case cases[] = {
        {"signed", signed_manifest, good_signature, key, ""},
        {"one byte of the manifest changed", changed, good_signature, key, k_not_verified},
        {"no signature file", signed_manifest, std::nullopt, key, k_not_verified},
        {"an empty one", signed_manifest, "", key, k_not_verified},
        {"cut short", signed_manifest, good_signature.substr(0, 50), key, k_not_verified},
        {"another key's", signed_manifest, good_signature, other_key, k_not_verified},
        {"larger than a launcher reads", signed_manifest, good_signature + std::string(1000, '\n'),
         key, k_not_verified},
        {"a key that is not one", signed_manifest, good_signature, "abc",
         "--key abc: not an Ed25519 public key (the base64 of 32 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << c.manifest;
        fs::remove(signature);
        if (c.signature) std::ofstream(signature, std::ios::binary) << *c.signature;
        const auto run = check(c.key);
        EXPECT_EQ(run.exit_code, c.line.empty() ? 0 : 1) << run.err;
        if (!c.line.empty()) {
            EXPECT_EQ(refusal(run), c.line);
        }
    }
}

TEST_F(Signing, TheLauncherInstallsASignedRelease) {
    const std::string key = keygen("release.pem");
    testing::ReleaseServer server;
    const auto published = publish_signed(server.url("/r/q.zip"), "release.pem");
    ASSERT_EQ(published.exit_code, 0) << published.err;
    for (const char* name : {"q.zip", "release-manifest.json", "release-manifest.json.sig"})
        server.answer(std::string("/r/") + name, {.body = testing::read_text(out / name)});

    testing::TempDir state;
    auto parsed = parse_release_key(key);
    ASSERT_TRUE(parsed);
    auto installed =
        Updater::run(server.url("/r/release-manifest.json"), given_user_data_folder(state.path()),
                     std::make_shared<UpdateProgress>(), std::nullopt, *parsed);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(fs::is_regular_file(installed->executable_path));
}

// The three files a studio uploads get one mode, whatever the umask lets the group do: a manifest
// the group may write beside an archive it may not would be a trap on a shared release server.
TEST_F(Signing, TheManifestAndItsSignatureGetTheArchivesMode) {
    keygen("release.pem");
    const std::pair<mode_t, mode_t> masks_and_modes[] = {{022, 0644}, {002, 0644}, {077, 0600}};
    for (const auto& [mask, mode] : masks_and_modes) {
        SCOPED_TRACE(mask);
        fs::remove_all(out);
        const mode_t old_umask = ::umask(mask);
        const auto published = publish_signed("https://cdn.example.test/q.zip", "release.pem");
        ::umask(old_umask);
        ASSERT_EQ(published.exit_code, 0) << published.err;
        for (const fs::path& file : {out / "q.zip", manifest, signature}) {
            struct stat status {};
            ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_mode & 07777, mode) << file;
        }
    }
}

TEST_F(Signing, AKeyThatCannotSignIsRefusedBeforeTheArchiveIsMade) {
    std::ofstream(dir.path() / "public.txt") << "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.pem").c_str(), 0600), 0);
    struct Case {
        const char* file;
        std::string line;
    };
    const Case cases[] = {
        {"missing.pem",
         "--sign " + (dir.path() / "missing.pem").string() + ": No such file or directory"},
        {"public.txt",
         "--sign " + (dir.path() / "public.txt").string() + ": not an unencrypted PEM private key"},
        // Refused without waiting for a writer that never comes.
        {"fifo.pem", "--sign " + (dir.path() / "fifo.pem").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto run = publish_signed("https://cdn.example.test/q.zip", c.file);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), c.line);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(Signing, TheArchiveMayNotTakeTheSignaturesName) {
    for (const char* name : {"release-manifest.json.sig", "release-manifest.json.sig.partial"}) {
        SCOPED_TRACE(name);
        const auto run =
            publish({game.string(), "--executable", "bin/game", "--url",
                     std::string("https://cdn.example.test/") + name, "--out", out.string()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(refusal(run), std::string("--url https://cdn.example.test/") + name +
                                    ": the archive would be named " + name +
                                    ", as a file the publisher writes itself");
    }
}

TEST_F(Signing, CommandLineMistakes) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--keygen"},
             {"--keygen", ""},
             {"--keygen", "a.pem", "b.pem"},
             {"--check", "m.json", "--key"},
             {"--check", "--key", "k"},
             {"game", "--executable", "bin/game", "--url", "https://x.test/q.zip", "--out", "o",
              "--sign"},
             {"game", "--executable", "bin/game", "--url", "https://x.test/q.zip", "--out", "o",
              "--sign", ""}}) {
        const auto run = publish(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("usage: quarrydon-publish GAME_FOLDER"), std::string::npos)
            << run.err;
    }
}

}  // namespace
}  // namespace quarrydon
