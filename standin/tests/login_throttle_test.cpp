// The delays after failed sign-ins, on a clock the test moves by hand.
#include "login_throttle.hpp"

#include <gtest/gtest.h>

namespace tarnovexilium::testing {
namespace {

using std::chrono::milliseconds;
using Clock = LoginThrottle::Clock;

class Throttle : public ::testing::Test {
protected:
    // A failed check at the time: the delay it earned.
    milliseconds fail(std::string_view name) {
        EXPECT_TRUE(throttle.may_check(name, now));
        return std::chrono::duration_cast<milliseconds>(throttle.failed(name, now) - now);
    }

    LoginThrottle throttle{milliseconds(250), milliseconds(8000)};
    Clock::time_point now = Clock::now();
};

TEST_F(Throttle, DoublesFrom250MsUpTo8sAndASuccessStartsOver) {
    for (const int expected : {250, 500, 1000, 2000, 4000, 8000, 8000, 8000}) {
        const milliseconds delay = fail("Ridgeback");
        EXPECT_EQ(delay, milliseconds(expected));
        // Held back until the delay is over, not a moment longer.
        EXPECT_FALSE(throttle.may_check("Ridgeback", now + delay - milliseconds(1)));
        now += delay;
    }
    EXPECT_TRUE(throttle.may_check("Ridgeback", now));
    throttle.succeeded("Ridgeback");
    EXPECT_EQ(fail("Ridgeback"), milliseconds(250));
}

TEST_F(Throttle, NamesCountApartButNotByAsciiCase) {
    EXPECT_EQ(fail("Ridgeback"), milliseconds(250));
    EXPECT_FALSE(throttle.may_check("rIDGEBACK", now));
    EXPECT_TRUE(throttle.may_check("Skiff", now)) << "another name was held back";
    throttle.succeeded("Skiff");
    now += milliseconds(250);
    EXPECT_EQ(fail("RIDGEBACK"), milliseconds(500));
    // Letters outside ASCII compare exactly, as the store compares names.
    EXPECT_EQ(fail("\xC3\x89lan"), milliseconds(250));
    EXPECT_EQ(fail("\xC3\xA9lan"), milliseconds(250));
    // A name that was never taken counts the same way as one that was.
    EXPECT_EQ(fail("nobody has this name"), milliseconds(250));
}

TEST_F(Throttle, ANameThatFailedIsCheckedOneAtATime) {
    // A name that never failed may be checked many times at once.
    EXPECT_TRUE(throttle.may_check("Ridgeback", now));
    EXPECT_TRUE(throttle.may_check("Ridgeback", now));
    throttle.succeeded("Ridgeback");
    throttle.succeeded("Ridgeback");

    now += fail("Ridgeback");
    EXPECT_TRUE(throttle.may_check("Ridgeback", now));
    EXPECT_FALSE(throttle.may_check("Ridgeback", now)) << "a second check while one runs";
    // A check the service could not finish counts for nothing and frees the name.
    throttle.abandoned("Ridgeback");
    EXPECT_TRUE(throttle.may_check("Ridgeback", now));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(throttle.failed("Ridgeback", now) - now),
              milliseconds(500));
}

TEST_F(Throttle, ForgetsTheLongestQuietNameWhenFull) {
    EXPECT_EQ(fail("Ridgeback"), milliseconds(250));
    now += milliseconds(1);
    for (std::size_t i = 0; i < LoginThrottle::k_max_names; ++i)
        (void)throttle.failed("pilot " + std::to_string(i), now);
    EXPECT_TRUE(throttle.may_check("Ridgeback", now)) << "still held back";
    EXPECT_FALSE(throttle.may_check("pilot 0", now));
}

}  // namespace
}  // namespace tarnovexilium::testing
