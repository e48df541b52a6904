// Removing trees of any depth with few descriptors and without following links, renaming onto a
// place only while it is free, and folder locks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.hpp"
#include "platform/remove_tree.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RemoveTree, RemovesWhatIsThereAndNeverFollowsALink) {
    testing::TempDir temp;
    const fs::path outside = temp.path() / "outside";
    write(outside / "keep", "kept");
    const fs::path tree = temp.path() / "tree";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"a file", [&] { write(tree, "x"); }},
        {"a link to a folder", [&] { fs::create_directory_symlink(outside, tree); }},
        {"a dangling link", [&] { fs::create_symlink(temp.path() / "nowhere", tree); }},
        {"an empty folder", [&] { fs::create_directory(tree); }},
        {"a folder with links inside",
         [&] {
             write(tree / "a" / "file", "x");
             fs::create_directory_symlink(outside, tree / "a" / "to-folder");
             fs::create_symlink(outside / "keep", tree / "to-file");
             fs::create_directories(tree / "a" / "b" / "c");
         }},
        // Wider and deeper than the folders kept open at once: levels closed on the way down are
        // opened again through ".." and read from their start.
        {"a broad tree forty levels deep",
         [&] {
             fs::path folder = tree;
             for (int level = 0; level < 40; ++level) {
                 for (int i = 0; i < 3; ++i) {
                     write(folder / ("f" + std::to_string(i)), "x");
                     if (level % 5 == 0) write(folder / ("side" + std::to_string(i)) / "f", "y");
                 }
                 if (level == 30) fs::create_directory_symlink(outside, folder / "link");
                 folder /= "next";
             }
         }},
    };
    const auto kept = testing::list_tree(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto removed = remove_tree(tree);
        EXPECT_TRUE(removed) << removed.error().message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        EXPECT_EQ(testing::list_tree(outside), kept);
    }
}

// An entry of a refused archive can leave a folder chain thousands of levels deep; it goes all
// the same with far fewer descriptors allowed than it has levels, and leaves none open.
TEST(RemoveTree, RemovesAChainDeeperThanTheDescriptorLimit) {
    testing::TempDir temp;
    const fs::path tree = temp.path() / "tree";
    fs::create_directory(tree);
    testing::make_folder_chain(tree, 600);
    const std::size_t before = testing::open_descriptor_count();
    {
        testing::DescriptorLimit limit(64);
        auto removed = remove_tree(tree);
        EXPECT_TRUE(removed) << removed.error().message;
    }
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(testing::open_descriptor_count(), before);
}

// What cannot go is reported, everything else still goes, and the walk ends: a mount point deep
// in the tree (rmdir refuses it while mounted) is entered once, emptied, and left.
TEST(RemoveTree, ReportsWhatCouldNotBeRemovedAndRemovesTheRest) {
    testing::TempDir temp;
    const fs::path tree = temp.path() / "tree";
    fs::path folder = tree;
    for (int level = 0; level < 24; ++level) folder /= "l" + std::to_string(level);
    fs::create_directories(folder / "mounted");
    write(folder / "beside", "x");
    write(tree / "l0" / "later", "x");
    if (::mount("quarrydon-test", (folder / "mounted").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64k") != 0)
        GTEST_SKIP() << "a mount point needs root";
    write(folder / "mounted" / "inside", "x");
    auto removed = remove_tree(tree);
    ::umount2((folder / "mounted").c_str(), MNT_DETACH);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "Device or resource busy");
    EXPECT_FALSE(fs::exists(folder / "beside"));
    EXPECT_FALSE(fs::exists(tree / "l0" / "later"));
    EXPECT_TRUE(fs::exists(folder / "mounted"));
    EXPECT_TRUE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
}

TEST(RenameUnlessTaken, MovesOntoAFreePlaceOnly) {
    testing::TempDir temp;
    const fs::path from = temp.path() / "from";
    const fs::path to = temp.path() / "to";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool moved;
    };
    const Case cases[] = {
        {"free", [] {}, true},
        {"an empty folder", [&] { fs::create_directory(to); }, false},
        {"a folder with content", [&] { write(to / "game", "other"); }, false},
        {"a file", [&] { write(to, "file"); }, false},
        {"a dangling link", [&] { fs::create_symlink(temp.path() / "nowhere", to); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(from);
        fs::remove_all(to);
        write(from / "game", "mine");
        c.arrange();
        const auto there = testing::list_tree(temp.path());
        auto moved = rename_unless_taken(from, to);
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_EQ(*moved, c.moved);
        if (c.moved) {
            EXPECT_EQ(testing::list_tree(to).at("game"), "0644 mine");
            EXPECT_FALSE(fs::exists(from));
        } else {
            EXPECT_EQ(testing::list_tree(temp.path()), there);
        }
    }
    auto missing = rename_unless_taken(temp.path() / "missing", temp.path() / "elsewhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(TryLockFolder, OneHolderPerFolderUntilItsDescriptorCloses) {
    testing::TempDir temp;
    auto first = try_lock_folder(temp.path());
    ASSERT_TRUE(first && *first);
    // Another open of the same folder, in this very process, is another holder.
    auto second = try_lock_folder(temp.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    first->reset();
    auto third = try_lock_folder(temp.path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);

    fs::create_directory_symlink(temp.path(), temp.path() / "link");
    EXPECT_FALSE(try_lock_folder(temp.path() / "link"));
}

}  // namespace
}  // namespace quarrydon
