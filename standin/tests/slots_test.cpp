// The places for password hashes and delayed answers: handed out in the order they were asked
// for, the own lane ahead of the other.
#include "slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnovexilium::testing {
namespace {

// Waits (a generous while) until count requests wait for a place.
bool waiting_reaches(Slots& slots, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slots.waiting() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Slots, AnOwnRequestTakesTheNextFreePlaceBeforeAnyWaitingOtherOne) {
    Slots slots(2);
    slots.take(Lane::other);
    slots.take(Lane::other);
    const Lane arrivals[] = {Lane::other, Lane::other, Lane::own, Lane::other, Lane::own};

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            HeldSlot place(slots, arrivals[i]);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
        ASSERT_TRUE(waiting_reaches(slots, static_cast<std::size_t>(i) + 1));
    }
    // Nobody jumps the line, of either lane, while others wait.
    EXPECT_FALSE(slots.try_take());
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    slots.give_back();
    for (auto& w : waiting) w.get();
    EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 1, 3}));
    // One place is still taken by the first holders.
    EXPECT_TRUE(slots.try_take());
    EXPECT_FALSE(slots.try_take());
}

}  // namespace
}  // namespace tarnovexilium::testing
