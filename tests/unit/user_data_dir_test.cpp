// The user data folder is trusted only when it is the player's alone: made private whatever the
// umask, and refused when it, or a link on the way to it, belongs to someone else or others may
// write to it.
#include "config/user_data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_other_user = 65534;  // nobody

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

TEST(UserDataDirSafety, MadePrivateWhateverTheUmask) {
    testing::TempDir state;
    testing::ScopedEnv xdg("XDG_STATE_HOME", (state.path() / "new" / "state").string());
    const mode_t previous = ::umask(0);
    auto dir = resolve_user_data_dir();
    ::umask(previous);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(UserDataDirSafety, OnlyThePlayersOwnFolderIsUsed) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        // Lays out what is at `dir` (the user data folder) inside `home`.
        std::function<void(const fs::path& home, const fs::path& dir)> lay_out;
        std::optional<std::string> refusal;  // the reason after "Unsafe user data folder DIR: "
        bool needs_root;                     // chown only works for root
    };
    const auto private_folder = [](const fs::path& path) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
    };
    const Case cases[] = {
        {"already there, private", [&](auto&, auto& dir) { private_folder(dir); }, std::nullopt,
         false},
        {"readable by all, writable by the player only",
         [](auto&, auto& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
         },
         std::nullopt, false},
        {"group may write",
         [](auto&, auto& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
         },
         "other users may write to it (remove their write permission)", false},
        {"everyone may write, sticky",
         [](auto&, auto& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
         },
         "other users may write to it (remove their write permission)", false},
        {"a file",
         [](auto&, auto& dir) {
             fs::create_directories(dir.parent_path());
             std::ofstream(dir) << "x";
         },
         "it is not a folder", false},
        {"a link to a private folder on another disk",
         [&](auto& home, auto& dir) {
             private_folder(home / "big-disk" / "games");
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(home / "big-disk" / "games", dir);
         },
         std::nullopt, false},
        {"a relative link to a link to a private folder",
         [&](auto& home, auto& dir) {
             private_folder(home / "big-disk" / "games");
             fs::create_directory_symlink(home / "big-disk" / "games", home / "games-link");
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink("../games-link", dir);
         },
         std::nullopt, false},
        {"a link to a folder the group may write to",
         [](auto& home, auto& dir) {
             fs::create_directories(home / "shared");
             fs::permissions(home / "shared", fs::perms::owner_all | fs::perms::group_all);
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(home / "shared", dir);
         },
         "other users may write to it (remove their write permission)", false},
        {"a folder of another user",
         [&](auto&, auto& dir) {
             private_folder(dir);
             ASSERT_EQ(::chown(dir.c_str(), k_other_user, k_other_user), 0);
         },
         "it belongs to another user", true},
        {"a link of another user to a private folder",
         [&](auto& home, auto& dir) {
             private_folder(home / "mine");
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(home / "mine", dir);
             ASSERT_EQ(::lchown(dir.c_str(), k_other_user, k_other_user), 0);
         },
         "a link that belongs to another user leads there", true},
        {"a link of ours to a folder of another user",
         [&](auto& home, auto& dir) {
             private_folder(home / "theirs");
             ASSERT_EQ(::chown((home / "theirs").c_str(), k_other_user, k_other_user), 0);
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(home / "theirs", dir);
         },
         "it belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        testing::TempDir home;
        const fs::path dir = home.path() / "state" / "quarrydon";
        c.lay_out(home.path(), dir);
        testing::ScopedEnv xdg("XDG_STATE_HOME", (home.path() / "state").string());
        auto resolved = resolve_user_data_dir();
        if (!c.refusal) {
            EXPECT_TRUE(resolved) << resolved.error().message;
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().message,
                      "Unsafe user data folder " + dir.string() + ": " + *c.refusal);
        }
    }
}

}  // namespace
}  // namespace quarrydon
