// Sign-in attempts per name: how late failed attempts are answered (on a clock the test moves by
// hand), and the line that lets one attempt per name be checked at a time.
#include "login_throttle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnovexilium::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using Clock = LoginThrottle::Clock;

enum class Outcome { fail, succeed, abandon };

// One attempt: the name, how long after the previous attempt it ends, how it ends, and for a
// failure the delay its answer must get.
struct Step {
    const char* name;
    Clock::duration after;
    Outcome outcome;
    int delay_ms = 0;
};

struct DelayCase {
    const char* what;
    std::vector<Step> steps;
};

TEST(LoginThrottle, FailedAttemptsAreAnsweredLaterTheMoreANameFails) {
    constexpr auto fail = Outcome::fail;
    constexpr auto succeed = Outcome::succeed;
    constexpr auto abandon = Outcome::abandon;
    const milliseconds soon(10);
    const DelayCase cases[] = {
        {"doubling from 250 ms up to 4 s",
         {{"Ridgeback", soon, fail, 250},
          {"Ridgeback", soon, fail, 500},
          {"Ridgeback", soon, fail, 1000},
          {"Ridgeback", soon, fail, 2000},
          {"Ridgeback", soon, fail, 4000},
          {"Ridgeback", soon, fail, 4000},
          {"Ridgeback", soon, fail, 4000}}},
        {"a success starts the name over",
         {{"Ridgeback", soon, fail, 250},
          {"Ridgeback", soon, fail, 500},
          {"Ridgeback", soon, succeed},
          {"Ridgeback", soon, fail, 250}}},
        {"a check the service could not make counts nothing",
         {{"Ridgeback", soon, fail, 250},
          {"Ridgeback", soon, abandon},
          {"Ridgeback", soon, fail, 500}}},
        {"a quiet period starts the name over, a moment less does not",
         {{"Ridgeback", soon, fail, 250},
          {"Ridgeback", LoginThrottle::k_quiet_period - milliseconds(1), fail, 500},
          {"Ridgeback", LoginThrottle::k_quiet_period, fail, 250}}},
        {"names count apart, but not by ASCII letter case",
         {{"Ridgeback", soon, fail, 250},
          {"Skiff", soon, fail, 250},
          {"rIDGEBACK", soon, fail, 500},
          {"SKIFF", soon, succeed},
          {"RIDGEBACK", soon, fail, 1000}}},
        {"letters outside ASCII compare exactly, as the store compares names",
         {{"\xC3\x89lan", soon, fail, 250}, {"\xC3\xA9lan", soon, fail, 250}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoginThrottle throttle(milliseconds(250), milliseconds(4000));
        Clock::time_point now{};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            now += step.after;
            LoginThrottle::Turn turn = throttle.wait_turn(step.name, Lane::own);
            if (step.outcome == fail)
                EXPECT_EQ(turn.failed(now), milliseconds(step.delay_ms));
            else if (step.outcome == succeed)
                turn.succeeded();
        }
    }
}

// Waits (a generous while) until the name's line holds count attempts.
bool line_reaches(LoginThrottle& throttle, std::string_view name, std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (throttle.in_line(name) != count) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(LoginThrottle, ANamesAttemptsAreCheckedOneAtATimeInTheOrderTheyCame) {
    LoginThrottle throttle(milliseconds(250), milliseconds(4000));
    std::optional<LoginThrottle::Turn> first(throttle.wait_turn("Ridgeback", Lane::own));
    // A failure does not hold the name back: the next attempt is checked as soon as the failed
    // one's turn ends, whatever the answer's delay.
    (void)first->failed(Clock::now());

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    for (int i = 1; i <= 3; ++i) {
        // Each joins the line only after the one before it has.
        waiting.push_back(std::async(std::launch::async, [&, i] {
            LoginThrottle::Turn turn =
                throttle.wait_turn(i == 2 ? "RIDGEBACK" : "Ridgeback", Lane::own);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
        ASSERT_TRUE(line_reaches(throttle, "ridgeback", static_cast<std::size_t>(i) + 1));
    }
    // Another name is not held up by this line.
    auto other =
        std::async(std::launch::async, [&] { (void)throttle.wait_turn("Skiff", Lane::own); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "an attempt was checked while another held the turn";
    }

    first.reset();
    for (auto& w : waiting) w.get();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(throttle.in_line("Ridgeback"), 0u);
    // The failure made before the others is still counted.
    EXPECT_EQ(throttle.wait_turn("Ridgeback", Lane::own).failed(Clock::now()), milliseconds(500));
}

// Another user's check is under way at the player's name while others of theirs wait; the
// player's attempts, coming later, are checked first, in the order they came.
TEST(LoginThrottle, OwnAttemptsGoAheadOfOtherUsersWaitingOnes) {
    LoginThrottle throttle(milliseconds(250), milliseconds(4000));
    std::optional<LoginThrottle::Turn> under_way(throttle.wait_turn("Ridgeback", Lane::other));
    const Lane arrivals[] = {Lane::other, Lane::other, Lane::own, Lane::other, Lane::own};

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            LoginThrottle::Turn turn = throttle.wait_turn("Ridgeback", arrivals[i]);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
        ASSERT_TRUE(line_reaches(throttle, "Ridgeback", static_cast<std::size_t>(i) + 2));
    }
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "an own attempt took the turn from the check under way";
    }
    under_way.reset();
    for (auto& w : waiting) w.get();
    EXPECT_EQ(order, (std::vector<int>{2, 4, 0, 1, 3}));
    EXPECT_EQ(throttle.in_line("Ridgeback"), 0u);
}

TEST(LoginThrottle, ForgetsTheNameThatFailedLongestAgoWhenFullButNeverOneInLine) {
    LoginThrottle throttle(milliseconds(250), milliseconds(4000));
    Clock::time_point now{};
    const auto fail = [&](const std::string& name) {
        return throttle.wait_turn(name, Lane::own).failed(now);
    };
    // The two oldest failures: one name then waits in line, the other does not.
    (void)fail("Ridgeback");
    (void)fail("Skiff");
    std::optional<LoginThrottle::Turn> held(throttle.wait_turn("Ridgeback", Lane::own));
    for (std::size_t i = 0; i < LoginThrottle::k_max_names; ++i) {
        now += milliseconds(1);
        (void)fail("pilot " + std::to_string(i));
    }
    EXPECT_EQ(held->failed(now), milliseconds(500)) << "a name in line was forgotten";
    held.reset();
    EXPECT_EQ(fail("Skiff"), milliseconds(250)) << "the oldest failure was kept";
    EXPECT_EQ(fail("pilot 9999"), milliseconds(500)) << "a recent failure was forgotten";
}

}  // namespace
}  // namespace tarnovexilium::testing
