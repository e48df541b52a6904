// Staging folders: locked while their run lives, removed when it ends, and swept up by the next
// update once their run is gone, and only then.
#include "update/staging_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "support/deep_tree.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "update/release_layout.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

// 32 lower-case hex digits: alone they name a release folder, after ".incoming-" a staging folder.
const std::string k_hex = "0123456789abcdef0123456789abcdef";

// Creates missing parent folders, so one call can build a whole path. The stream closes at the end
// of the statement, and the content is on disk when the function returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(StagingFolder, IsPrivateLockedWhileItLivesAndGoneAfter) {
    testing::TempDir releases;
    // This mask removes every permission bit from a new folder, so 0700 can result only if create
    // sets the mode itself rather than relying on the one passed to mkdir.
    const mode_t previous = ::umask(0777);
    auto staging = StagingFolder::create(releases.path());
    ::umask(previous);
    ASSERT_TRUE(staging) << staging.error().message;
    const fs::path path = staging->path();
    EXPECT_EQ(path.parent_path(), releases.path());
    EXPECT_TRUE(is_staging_name(path.filename().string())) << path;
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The outer result says whether the attempt worked, the inner one whether the lock was
    // obtained. The attempt comes from the same process and must still find the lock taken.
    auto other = try_lock_folder(path);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);  // held by the run

    write(path / "bundle" / "bin" / "game", "x");
    // The sweep must pass over this folder because its lock is held, although its name matches.
    remove_abandoned_staging_folders(releases.path());
    EXPECT_TRUE(fs::exists(path / "bundle" / "bin" / "game"));

    { const auto ending = std::move(*staging); }
    EXPECT_FALSE(fs::exists(path));
}

// What a killed run leaves is unlocked: it goes, however deep, and only folders named exactly as
// staging folders are, never through a link.
TEST(StagingFolder, TheSweepRemovesAbandonedFoldersOnly) {
    testing::TempDir temp;
    const fs::path releases = temp.path() / "releases";
    const fs::path outside = temp.path() / "outside";
    write(outside / "keep", "kept");
    write(releases / k_hex / ".complete", "");  // a release
    write(releases / (".incoming-" + k_hex) / "download.zip", "partial");
    fs::create_directories(releases / (".incoming-" + std::string(32, 'f')));
    // 300 nested folders inside an abandoned one check that removal copes with depth.
    testing::make_folder_chain(releases / (".incoming-" + std::string(32, 'f')), 300);
    // The name is a proper staging name, but the entry is a link. It is missing from the expected
    // names below, so the sweep removes the link itself while the folder it points to stays as it
    // was.
    fs::create_directory_symlink(outside, releases / (".incoming-" + std::string(32, '0')));
    // Each name misses the pattern in one way: upper-case digits, 31 digits, 33 digits, no leading
    // dot, and a suffix.
    for (const std::string& near_miss :
         {".incoming-" + std::string(32, 'A'), ".incoming-" + std::string(31, 'a'),
          ".incoming-" + k_hex + "0", "incoming-" + k_hex, ".incoming-" + k_hex + ".keep"})
        write(releases / near_miss / "f", "x");
    write(releases / (".incoming-" + std::string(32, '1')), "a file, not a staging folder");
    auto live = StagingFolder::create(releases);
    ASSERT_TRUE(live) << live.error().message;
    write(live->path() / "download.zip", "live");

    // A run in another process, which holds its lock until told to end.
    const fs::path elsewhere = releases / (".incoming-" + std::string(32, '2'));
    write(elsewhere / "download.zip", "other process");
    // The child sends one byte through "ready" once it has tried the lock. Nothing is ever written
    // to "done"; closing its write end is the signal to finish.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child must close its own copy of the write end of "done", or its read below would never
    // see the end of the pipe.
    if (holder == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // The lock has to stay in a variable until _exit, since a temporary would release it
        // before the sweep runs.
        auto lock = try_lock_folder(elsewhere);
        const char held = lock && *lock ? 1 : 0;
        (void)::write(ready[1], &held, 1);
        char byte = 0;
        (void)::read(done[0], &byte, 1);  // until the parent closes its end
        ::_exit(held ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char held = 0;
    // Blocks until the child has reported, so the sweep cannot start before the lock is held. If
    // the child dies early, read returns 0 and the test stops here instead of hanging.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 1);

    const auto outside_before = testing::list_tree(outside);
    remove_abandoned_staging_folders(releases);
    ::close(done[1]);
    int status = 0;
    // Waiting for the child also makes sure its lock is gone before the last sweep, which expects
    // to remove that folder.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(releases))
        left.push_back(entry.path().filename().string());
    // Directory order is unspecified and the live folder's name is known only at run time, so both
    // lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{
        ".incoming-" + std::string(31, 'a'),
        ".incoming-" + std::string(32, '1'),
        ".incoming-" + std::string(32, '2'),
        ".incoming-" + std::string(32, 'A'),
        ".incoming-" + k_hex + ".keep",
        ".incoming-" + k_hex + "0",
        live->path().filename().string(),
        k_hex,
        "incoming-" + k_hex,
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(testing::read_text(live->path() / "download.zip"), "live");
    EXPECT_EQ(testing::list_tree(outside), outside_before);

    // Once its process has ended, the other run's folder is abandoned too.
    remove_abandoned_staging_folders(releases);
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace quarrydon
