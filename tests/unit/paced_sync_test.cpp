// Syncs in passes beside the writers: when passes start, how a failed one decides the outcome,
// and that finishing waits for the pass under way and starts none after.
#include "update/paced_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarrydon {
namespace {

using namespace std::chrono_literals;

// A pass that records itself; passes listed in failing fail with their number's text.
class FakePasses {
public:
    explicit FakePasses(std::vector<int> failing = {}, std::chrono::milliseconds takes = 0ms)
        : failing_(std::move(failing)), takes_(takes) {}

    Result<void> pass() {
        {
            std::unique_lock lock(mutex_);
            ++started_;
            done_.notify_all();
            done_.wait(lock, [&] { return open_; });
        }
        std::this_thread::sleep_for(takes_);
        std::lock_guard lock(mutex_);
        ++count_;
        done_.notify_all();
        for (int n : failing_)
            if (n == count_) return fail("pass " + std::to_string(n) + " failed");
        return {};
    }
    // Waits (up to 5 s) until n passes have ended.
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, 5s, [&] { return count_ >= n; });
    }
    // While closed, a pass waits once it has started.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        done_.notify_all();
    }
    bool wait_for_start(int n) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, 5s, [&] { return started_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    const std::vector<int> failing_;
    const std::chrono::milliseconds takes_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool open_ = true;
    int started_ = 0;
    int count_ = 0;
};

TEST(PacedSync, APassStartsEachTimeAStepOfBytesIsWritten) {
    FakePasses passes;
    PacedSync paced([&] { return passes.pass(); }, 100);
    paced.written(60);
    paced.written(39);  // 99: below the first step
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passes.count(), 0);
    paced.written(1);  // 100
    ASSERT_TRUE(passes.wait_for(1));
    paced.written(250);  // 350: past two steps at once, one pass
    ASSERT_TRUE(passes.wait_for(2));
    paced.written(49);  // 399: no step
    EXPECT_TRUE(paced.finish());
    EXPECT_EQ(passes.count(), 2);
    paced.written(1000);  // after the finish nothing starts
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passes.count(), 2);
}

TEST(PacedSync, TheFirstFailedPassIsTheOutcomeEvenWhenLaterOnesSucceed) {
    FakePasses passes({2, 3});
    PacedSync paced([&] { return passes.pass(); }, 10);
    for (int n = 1; n <= 4; ++n) {
        paced.written(10);
        ASSERT_TRUE(passes.wait_for(n));
    }
    const auto finished = paced.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "pass 2 failed");
    EXPECT_EQ(paced.finish().error().message, "pass 2 failed");  // the same again
}

TEST(PacedSync, FinishingWaitsForThePassUnderWay) {
    FakePasses passes({1}, 200ms);
    PacedSync paced([&] { return passes.pass(); }, 1);
    paced.written(1);
    ASSERT_TRUE(passes.wait_for_start(1));  // it takes 200 ms
    const auto finished = paced.finish();
    EXPECT_EQ(passes.count(), 1);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "pass 1 failed");
}

TEST(PacedSync, PassesAskedForWhileOneRunsAreServedByOneMore) {
    FakePasses passes;
    passes.close();
    PacedSync paced([&] { return passes.pass(); }, 1);
    paced.written(1);
    ASSERT_TRUE(passes.wait_for_start(1));
    for (int i = 0; i < 5; ++i) paced.written(1);  // while the first pass runs
    passes.open();
    ASSERT_TRUE(passes.wait_for(2));
    EXPECT_TRUE(paced.finish());
    EXPECT_EQ(passes.count(), 2);
}

}  // namespace
}  // namespace quarrydon
