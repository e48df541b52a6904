/*
 * Runs install_release on archives built on the spot and checks its result, the progress phase and
 * what is left on disk. The fixture fills one InstallRequest; a test then writes the download into
 * staging, arranges any obstacle, makes the call and compares list_tree listings, which map a path
 * to its mode and text. Staging and the release folder are neighbours under one releases folder,
 * and a folder named bundle inside staging is where the archive is unpacked. A refused run may
 * leave that bundle behind, so the tests that install repeatedly remove it before the next run.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update/background_flush.hpp"
#include "support/tree_listing.hpp"
#include "support/zip_builder.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::zip_file;
using testing::zip_folder;
using testing::ZipEntry;
using Tree = std::map<std::string, std::string>;

// Sixty-four hex digits in mixed case. The text is both the release folder's name and the marker's
// content, and both are compared exactly, so changing the case of the digits on the way would fail
// these tests.
const std::string k_sha256 = "0123456789ABCDEFabcdef0123456789abcdef0123456789ABCDEF0123456789";
const std::string k_exists =
    "An incomplete installation exists; remove that version folder and retry.";

// A releases folder with one run's staging folder in it, as the updater leaves them when the
// download is verified.
class InstallRelease : public ::testing::Test {
protected:
    // Creating staging also creates its parent, releases_. The release folder is only named here,
    // because install_release has to bring it into being.
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        releases_ = temp_.path() / "versions" / "linux-x86_64";
        request_.staging = releases_ / ".incoming-0123456789abcdef0123456789abcdef";
        ASSERT_TRUE(fs::create_directories(request_.staging));
        request_.download = request_.staging / "download.zip";
        request_.progress = std::make_shared<UpdateProgress>();
        request_.sha256 = k_sha256;
        request_.executable = "bin/game";
        request_.release_dir = releases_ / k_sha256;
    }

    // Needed again before another run once an install has succeeded, since that uses up the
    // download, or once a case has removed it or filled it with junk.
    void write_archive(const std::vector<ZipEntry>& entries) {
        testing::write_bytes(request_.download, testing::build_zip(entries));
    }

    testing::TempDir temp_;
    fs::path releases_;
    InstallRequest request_;
};

TEST_F(InstallRelease, MovesTheFinishedBundleIntoPlace) {
    // In 0100755 the leading 0100000 marks a regular file and 0755 gives the permissions. The map
    // is written without a mode and is expected to come out as 0644.
    write_archive({zip_file("bin/game", "#!game", 0100755), zip_file("data/map.txt", "map")});
    auto installed = install_release(request_);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->release_dir, request_.release_dir);
    EXPECT_EQ(installed->executable_path, request_.release_dir / "bin/game");
    // Comparing the whole map catches a stray file as well as a missing one. The marker must hold
    // the checksum and nothing else, not even a line end.
    EXPECT_EQ(list_tree(request_.release_dir), (Tree{
                                                   {".complete", "0644 " + k_sha256},
                                                   {"bin", "folder"},
                                                   {"bin/game", "0755 #!game"},
                                                   {"data", "folder"},
                                                   {"data/map.txt", "0644 map"},
                                               }));
    // The download is discarded once the release is made; the updater removes the empty staging
    // folder.
    EXPECT_TRUE(list_tree(request_.staging).empty());
    EXPECT_EQ(request_.progress->value().phase, UpdatePhase::ready);
}

// Whatever fails, no release folder comes into being and the progress text stays as it was.
TEST_F(InstallRelease, FailuresLeaveNoReleaseFolder) {
    // Goes into the archives that must be refused for some other reason, so that a missing
    // executable cannot be what stops them.
    const ZipEntry game = zip_file("bin/game", "#!game", 0100755);
    // The arrange step is run by the loop, not while the table is built, because the cases write
    // to the same download path.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no executable", [&] { write_archive({zip_file("bin/other", "x")}); },
         "Update is missing the game executable"},
        {"no entries", [&] { write_archive({}); }, "Update is missing the game executable"},
        {"executable is a folder", [&] { write_archive({zip_folder("bin/game/")}); },
         "Update is missing the game executable"},
        // Installed, it would be "up to date" on every Play and never start.
        {"executable without its execute bit",
         [&] { write_archive({zip_file("bin/game", "#!game", 0100644)}); },
         "Update is missing the game executable"},
        {"not a ZIP archive", [&] { testing::write_bytes(request_.download, "junk"); },
         "Invalid update archive"},
        {"unsafe entry",
         [&] {
             // Joined to the folder being unpacked into, this name would land one level above it.
             write_archive({game, zip_file("../x", "x")});
         },
         "Unsafe update archive path"},
        {"a file where the marker goes",
         [&] { write_archive({game, zip_file(".complete", "from the archive")}); },
         "Unsafe update archive path"},
        {"a folder where the marker goes",
         [&] {
             // The trailing slash makes this a folder entry, so comparing the raw name with
             // ".complete" would not match it.
             write_archive({game, zip_folder(".complete/")});
         },
         "Unsafe update archive path"},
        {"no download", [&] { fs::remove(request_.download); }, "No such file or directory"},
        {"bundle already there",
         [&] {
             write_archive({game});
             // Survives until the install because the loop clears the bundle before it calls
             // arrange, not after.
             fs::create_directory(request_.staging / "bundle");
         },
         "File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A bundle left by the previous case would make this one fail with "File exists" instead
        // of its own message.
        fs::remove_all(request_.staging / "bundle");
        c.arrange();
        // Starting from downloading proves that the run itself moves the phase to installing: no
        // flush is set here, so no callback could have done it. The phase then stays there after
        // the failure.
        request_.progress->set({UpdatePhase::downloading, 7, 7});
        auto installed = install_release(request_);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, c.message);
        EXPECT_FALSE(fs::exists(request_.release_dir));
        EXPECT_EQ(request_.progress->value().phase, UpdatePhase::installing);
    }
}

// The download's flush runs beside the extraction; when it fails, that is the outcome, whatever
// the extraction made of the archive, and nothing is installed.
TEST_F(InstallRelease, AFailedFlushOfTheDownloadDecidesFirst) {
    const ZipEntry game = zip_file("bin/game", "#!game", 0100755);
    // With junk as the download, both the flush and the extraction fail. Expecting the flush's
    // message in both rounds shows which of the two is reported.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "a whole archive" : "not an archive");
        fs::remove_all(request_.staging / "bundle");
        if (whole)
            write_archive({game});
        else
            testing::write_bytes(request_.download, "junk");
        request_.progress->set({UpdatePhase::downloading, 7, 7});
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[1]);
        // fsync fails on a pipe.
        BackgroundFlush flush(UniqueFd{ends[0]}, [this] {
            request_.progress->set({.phase = UpdatePhase::installing});
        });
        // The request holds just a pointer, so the flush must outlive the call, and each round has
        // to set its own.
        request_.flush = &flush;
        auto installed = install_release(request_);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, "Invalid argument");
        EXPECT_FALSE(fs::exists(request_.release_dir));
        // The counts are compared too. With a flush in the request, the change to installing is
        // left to the callback, which must not run when the flush fails.
        EXPECT_EQ(request_.progress->value(), (UpdateProgressValue{UpdatePhase::downloading, 7, 7}));
    }
    // A flush that succeeds shows "Installing update…" and lets the installation finish.
    write_archive({game});
    // The last round left junk as the download and perhaps a bundle; both have to be replaced
    // before an install can succeed.
    fs::remove_all(request_.staging / "bundle");
    // Opened only after the archive is written, so that the descriptor refers to the finished
    // file. A read-only descriptor is enough for fsync.
    UniqueFd file(::open(request_.download.c_str(), O_RDONLY | O_CLOEXEC));
    BackgroundFlush flush(std::move(file), [this] {
        request_.progress->set({.phase = UpdatePhase::installing});
    });
    // Replaces the pointer to the loop's flush, which no longer exists at this point.
    request_.flush = &flush;
    auto installed = install_release(request_);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(list_tree(request_.release_dir).at("bin/game"), "0755 #!game");
    EXPECT_EQ(request_.progress->value().phase, UpdatePhase::ready);
}

// A folder at the release's place, complete or not, is never replaced or changed.
TEST_F(InstallRelease, LeavesAnythingAtTheReleasePlaceAlone) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const fs::path release = request_.release_dir;
    // The marker case holds the right checksum, so a marker alone does not make a release usable.
    // The dangling link defeats a check with fs::exists, which follows links and would report the
    // place as free.
    const Case cases[] = {
        {"empty folder", [&] { fs::create_directory(release); }},
        {"marker without executable",
         [&] {
             fs::create_directory(release);
             testing::write_bytes(release / ".complete", k_sha256);
         }},
        {"plain file", [&] { testing::write_bytes(release, "file"); }},
        {"dangling link", [&] { fs::create_symlink(temp_.path() / "nowhere", release); }},
    };
    // Written once for all cases: a refused install has to keep the download, which the listing of
    // releases_ confirms each time.
    write_archive({zip_file("bin/game", "#!game", 0100755)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(request_.staging / "bundle");
        // Removes what the previous case put there. For a link, remove_all deletes the link itself
        // and does not follow it.
        fs::remove_all(release);
        c.arrange();
        // Taken after arrange and before the install, so it holds the obstacle and the download
        // but no bundle.
        const Tree before = list_tree(releases_);
        auto installed = install_release(request_);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, k_exists);
        // A leftover bundle is the one difference allowed, so it goes before the listings are
        // compared.
        fs::remove_all(request_.staging / "bundle");
        EXPECT_EQ(list_tree(releases_), before);
    }
}

// Another launcher of the same player installed this release while this one downloaded it (the
// menu entry clicked twice); its game may be running from it. The run takes it as its own.
TEST_F(InstallRelease, TakesTheSameReleaseInstalledMeanwhile) {
    write_archive({zip_file("bin/game", "#!ours", 0100755)});
    fs::create_directories(request_.release_dir / "bin");
    // The text differs from the archive's "#!ours", so the final listing shows whose file is in
    // place.
    testing::write_bytes(request_.release_dir / "bin" / "game", "#!theirs");
    // The existing executable needs its execute bit; owner_all is 0700, which differs from the
    // 0755 in the archive and so would also reveal a replacement.
    fs::permissions(request_.release_dir / "bin" / "game", fs::perms::owner_all);
    // The matching marker together with the executable is what separates this from the refused
    // folders in the test above.
    testing::write_bytes(request_.release_dir / ".complete", k_sha256);
    const Tree before = list_tree(request_.release_dir);
    auto installed = install_release(request_);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->release_dir, request_.release_dir);
    EXPECT_EQ(installed->executable_path, request_.release_dir / "bin/game");
    EXPECT_EQ(request_.progress->value().phase, UpdatePhase::ready);
    EXPECT_EQ(list_tree(request_.release_dir), before);
}

}  // namespace
}  // namespace quarrydon
