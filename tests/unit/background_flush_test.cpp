// The download's flush beside the installation: its outcome, and the "ready" step that waits for
// both the flush and the go-ahead, whichever comes last.
#include "update/background_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

UniqueFd new_file(const testing::TempDir& temp) {
    UniqueFd file(::open((temp.path() / "download.zip").c_str(),
                         O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(file);
    EXPECT_EQ(::write(file.get(), "zip", 3), 3);
    return file;
}

// A pipe cannot be flushed: fsync fails on it with EINVAL.
UniqueFd unflushable() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    return UniqueFd(ends[0]);
}

TEST(BackgroundFlush, ReadyOnceAfterBothTheFlushAndTheGoAhead) {
    testing::TempDir temp;
    for (const bool release_first : {true, false}) {
        SCOPED_TRACE(release_first ? "go-ahead first" : "flush first");
        std::atomic<int> ready{0};
        BackgroundFlush flush(new_file(temp), [&] { ++ready; });
        if (release_first) flush.release();
        EXPECT_TRUE(flush.wait());
        EXPECT_EQ(ready.load(), release_first ? 1 : 0);
        flush.release();
        flush.release();
        EXPECT_EQ(ready.load(), 1);
        EXPECT_TRUE(flush.wait());  // the same outcome again
    }
}

TEST(BackgroundFlush, AFailedFlushIsTheSystemsTextAndNeverReady) {
    std::atomic<int> ready{0};
    BackgroundFlush flush(unflushable(), [&] { ++ready; });
    flush.release();
    const auto flushed = flush.wait();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message, "Invalid argument");
    EXPECT_EQ(ready.load(), 0);
}

// Destroyed without a wait, it still waits for its thread.
TEST(BackgroundFlush, DestructionWaitsForTheFlush) {
    testing::TempDir temp;
    std::atomic<int> ready{0};
    {
        BackgroundFlush flush(new_file(temp), [&] { ++ready; });
        flush.release();
    }
    EXPECT_EQ(ready.load(), 1);
}

}  // namespace
}  // namespace quarrydon
