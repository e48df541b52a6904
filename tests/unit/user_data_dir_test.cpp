// The user data folder is trusted only when it is the player's alone: made private whatever the
// umask, and refused when it, or a link on the way to it, belongs to someone else or others may
// write to it. A folder its group may write to is the player's alone when that group is the
// player's private group (umask 002 on systems with a group per user).
#include "config/user_data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

constexpr uid_t k_other_user = 65534;    // nobody
constexpr gid_t k_shared_group = 65534;  // nogroup, the primary group of nobody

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
        {"its group may write, and that group is another user's",
         [](auto&, auto& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
             ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), k_shared_group), 0);
         },
         "other users may write to it (remove their write permission)", true},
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
        {"a link to a folder others may write to",
         [](auto& home, auto& dir) {
             fs::create_directories(home / "shared");
             fs::permissions(home / "shared", fs::perms::owner_all | fs::perms::others_all);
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

TEST(UserDataDirSafety, OnlyThePlayersPrivateGroupMayWrite) {
    // Facts as the user and group databases would give them, for the player "vesna" (primary
    // group 1000) and a folder whose group may write to it.
    const auto facts = [](gid_t group, std::string name, std::vector<std::string> members = {},
                          bool primary_of_another_user = false) {
        return GroupFacts{.user_name = "vesna",
                          .primary_group = 1000,
                          .group = group,
                          .group_name = std::move(name),
                          .members = std::move(members),
                          .primary_of_another_user = primary_of_another_user};
    };
    struct Case {
        const char* name;
        GroupFacts facts;
        bool is_private;
    };
    const Case cases[] = {
        {"umask 002 with a group per user", facts(1000, "vesna"), true},
        {"the player listed in their own group", facts(1000, "vesna", {"vesna"}), true},
        {"a shared group with another member", facts(1000, "vesna", {"vesna", "pavel"}), false},
        {"another member only", facts(1000, "vesna", {"pavel"}), false},
        {"also another user's primary group", facts(1000, "vesna", {}, true), false},
        {"the primary group, shared by name", facts(1000, "users"), false},
        {"named for the player but not the primary group", facts(1001, "vesna"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_private_group(c.facts), c.is_private);
    }
}

}  // namespace
}  // namespace quarrydon
