// Publishes driven from inside, with the game folder changed after it was read and before its
// files are read for the archive, as a colleague or a script with write access to the folder may
// change it while the publisher runs: whatever took a file's or a folder's place, the release is
// refused with one line naming the file, and nothing is left in the output folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "publish_release.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A publisher that waited on a named pipe would never return. After a minute the pipe at path
// gets a writer that goes again at once, so such a test fails instead of hanging.
class PipeWatchdog {
public:
    explicit PipeWatchdog(fs::path path)
        : thread_([this, path = std::move(path)](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any never;
              std::unique_lock lock(mutex);
              never.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
              if (stop.stop_requested()) return;
              fired_ = true;
              const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (writer >= 0) ::close(writer);
          }) {}
    bool fired() const { return fired_; }

private:
    std::atomic<bool> fired_ = false;
    std::jthread thread_;  // last: stopped and joined before the flag goes
};

TEST(PublishRace, WhatTookAFilesPlaceAfterTheWalkIsRefusedNamingIt) {
    testing::TempDir dir;
    const fs::path game = dir.path() / "game";
    const fs::path out = dir.path() / "out";
    const fs::path notes = dir.path() / "private";
    // The private files are the size of the public one they would stand in for.
    const std::string public_map(4000, 'p');
    const std::string private_map(4000, 's');

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string line;
    };
    const std::string changed = "data/map.txt: changed while it was being published (";
    const Case cases[] = {
        {"a folder swapped for a link to a folder elsewhere",
         [&] {
             fs::remove_all(game / "data");
             fs::create_directory_symlink(notes, game / "data");
         },
         changed + "data is now a symbolic link)"},
        {"a file swapped for a link to a file elsewhere",
         [&] {
             fs::remove(game / "data/map.txt");
             fs::create_symlink(notes / "map.txt", game / "data/map.txt");
         },
         changed + "now a symbolic link)"},
        {"a file swapped for a named pipe",
         [&] {
             fs::remove(game / "data/map.txt");
             ::mkfifo((game / "data/map.txt").c_str(), 0644);
         },
         changed + "no longer a regular file)"},
        {"a folder swapped for a named pipe",
         [&] {
             fs::remove_all(game / "data");
             ::mkfifo((game / "data").c_str(), 0644);
         },
         changed + "data is no longer a folder)"},
        {"a folder replaced by another folder",
         [&] {
             fs::remove_all(game / "data");
             fs::rename(notes, game / "data");
         },
         changed + "another file now)"},
        {"a file replaced by another of its size",
         [&] { fs::rename(notes / "map.txt", game / "data/map.txt"); },
         changed + "another file now)"},
        {"a file that grew", [&] { std::ofstream(game / "data/map.txt", std::ios::app) << "x"; },
         changed + "its size changed)"},
        {"a file removed", [&] { fs::remove(game / "data/map.txt"); }, changed + "gone)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(game);
        fs::remove_all(out);
        fs::remove_all(notes);
        write(game / "bin/game", "#!/bin/sh\n", 0755);
        write(game / "data/map.txt", public_map);
        write(notes / "map.txt", private_map);

        PipeWatchdog watchdog(game / "data/map.txt");
        const publish::PublishOptions options{game, "bin/game", "https://cdn.example.test/q.zip",
                                              out};
        const auto published = publish::publish_release(options, c.change);
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().message, c.line);
        EXPECT_TRUE(fs::is_empty(out));  // neither the archive nor a .partial
        EXPECT_FALSE(watchdog.fired()) << "the publisher waited on the named pipe";
    }
}

}  // namespace
}  // namespace quarrydon
