// The line the player sees for each phase of an update, byte for byte (the "…" is U+2026), and
// the download's percentage: rounded down, and never a division by nothing or past 100.
#include "update/update_progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quarrydon {
namespace {

// Each value is checked twice: through progress_text directly, and through an UpdateProgress
// object that must hand back the same value and text.
TEST(UpdateProgressText, EachPhaseHasItsLine) {
    // At this size, done * 100 no longer fits in 64 bits. (k_max - 1) * 100 wraps to 2^64 - 200,
    // and dividing that by k_max gives 0 where 99 is expected.
    constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        UpdateProgressValue value;
        const char* text;
    };
    // 2 of 3 is 66.67 percent and must show 66, not 67. 5 of 3 is held at 100, and a total of 0
    // shows 0% instead of dividing.
    const Case cases[] = {
        {{UpdatePhase::none, 0, 0}, ""},
        {{UpdatePhase::checking, 0, 0}, "Checking for updates\u2026"},
        {{UpdatePhase::up_to_date, 0, 0}, "Game is up to date."},
        {{UpdatePhase::downloading, 0, 3}, "Downloading update\u2026 0%"},
        {{UpdatePhase::downloading, 1, 3}, "Downloading update\u2026 33%"},
        {{UpdatePhase::downloading, 2, 3}, "Downloading update\u2026 66%"},
        {{UpdatePhase::downloading, 3, 3}, "Downloading update\u2026 100%"},
        {{UpdatePhase::downloading, 699'999'999, 700'000'000}, "Downloading update\u2026 99%"},
        {{UpdatePhase::downloading, 0, 0}, "Downloading update\u2026 0%"},
        {{UpdatePhase::downloading, 5, 3}, "Downloading update\u2026 100%"},
        {{UpdatePhase::downloading, k_max - 1, k_max}, "Downloading update\u2026 99%"},
        {{UpdatePhase::installing, 0, 0}, "Installing update\u2026"},
        {{UpdatePhase::ready, 0, 0}, "Update ready. Starting game\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.value.phase) << " " << c.value.done
                                          << "/" << c.value.total);
        EXPECT_EQ(progress_text(c.value), c.text);
        // A new object for each case, so no text can be left over from the case before.
        UpdateProgress progress;
        progress.set(c.value);
        EXPECT_EQ(progress.value(), c.value);
        EXPECT_EQ(progress.text(), c.text);
    }
    // An object nobody has set yet shows the same empty line as phase none.
    EXPECT_EQ(UpdateProgress().text(), "");
}

}  // namespace
}  // namespace quarrydon
