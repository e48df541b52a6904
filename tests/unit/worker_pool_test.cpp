// The page server's workers: never more threads than the bound, every job run once, idle threads
// gone after a while, jobs not yet started dropped at close, and close returning only once every
// thread has ended.
#include "web/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarrydon {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(WorkerPool, RunsEveryJobOnBoundedThreads) {
    WorkerPool pool(4, 256 << 10);
    Gate gate;
    std::mutex order_lock;
    std::vector<int> order;
    std::atomic<int> busy{0}, most_busy{0};
    for (int i = 0; i < 40; ++i) {
        pool.submit([&, i] {
            const int now = ++busy;
            for (int seen = most_busy; seen < now && !most_busy.compare_exchange_weak(seen, now);) {
            }
            gate.wait();
            {
                std::lock_guard lock(order_lock);
                order.push_back(i);
            }
            --busy;
        });
    }
    EXPECT_TRUE(eventually([&] { return busy == 4; }));
    EXPECT_EQ(pool.threads(), 4u);
    gate.open();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(order_lock);
        return order.size() == 40;
    }));
    EXPECT_EQ(most_busy, 4);
    std::lock_guard lock(order_lock);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a job ran twice";
}

TEST(WorkerPool, IdleThreadsEndAndComeBack) {
    WorkerPool pool(4, 256 << 10);
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 8; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads stay";
    pool.submit([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran == 9; }));
}

TEST(WorkerPool, CloseDropsWhatHasNotStartedAndWaitsForWhatHas) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    std::atomic<bool> busy_job_started{false}, busy_job_done{false};
    auto held = std::make_shared<int>(0);  // stands for a connection a waiting job holds
    WorkerPool pool(1, 256 << 10);
    pool.submit([&, gate] {
        busy_job_started = true;
        gate->wait();
        busy_job_done = true;
    });
    ASSERT_TRUE(eventually([&] { return busy_job_started.load(); }));
    pool.submit([&, held] { ++ran; });
    // The dropped job lets go of what it holds before close waits for the busy one.
    std::thread opener([&] {
        EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }))
            << "a dropped job still holds what it captured";
        gate->open();
    });
    pool.close();
    opener.join();
    EXPECT_TRUE(busy_job_done) << "close returned while a job still ran";
    EXPECT_EQ(pool.threads(), 0u);
    pool.submit([&] { ++ran; });  // after close: dropped at once
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran, 0);
}

// What a thread keeps for itself (OpenSSL keeps its per-thread state this way) is released only as
// the thread ends. Once close returns, that has happened on every thread, idle ones included.
struct ThreadEndCounter {
    std::atomic<int>* ended = nullptr;
    ~ThreadEndCounter() {
        if (ended) ++*ended;
    }
};
thread_local ThreadEndCounter t_thread_end;

TEST(WorkerPool, CloseReturnsOnceEveryThreadHasEnded) {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> ran{0};
    Gate gate;
    {
        WorkerPool pool(3, 256 << 10);
        for (int i = 0; i < 3; ++i) {
            pool.submit([&] {
                if (!t_thread_end.ended) {
                    t_thread_end.ended = &ended;
                    ++started;
                }
                ++ran;
                gate.wait();  // so that three threads take one job each
            });
        }
        EXPECT_TRUE(eventually([&] { return ran == 3; }));
        // The threads go back to waiting for their next job (for up to 2 s) as close comes.
        gate.open();
        pool.close();
        EXPECT_EQ(started, 3);
        EXPECT_EQ(ended, 3) << "close returned before every thread had ended";
    }
}

}  // namespace
}  // namespace quarrydon
