/*
 * Runs check_release_path over a table of paths: an accepted path must come back exactly as given,
 * and every refused one must give the same message.
 */
#include "update/release_layout.hpp"

#include <gtest/gtest.h>

namespace quarrydon {
namespace {

TEST(CheckReleasePath, AcceptsOnlyNamesThatStayInside) {
    struct Case {
        std::string_view path;
        bool ok;
    };
    // A component of dots matters only when it is the whole component: "..a/a.." passes, "a/.."
    // does not. A lone "." is accepted after the first component but not as the first.
    const Case cases[] = {
        {"game", true},      {"bin/game", true},
        {"a//b", true},      {"a/./b", true},
        {"a/.", true},       {"a/", true},
        {".hidden/x", true}, {"..a/a..", true},
        {"a/...", true},     {"caf\xC3\xA9 game", true},
        {"", false},         {"/", false},
        {"///", false},      {"/bin/game", false},
        {".", false},        {"./game", false},
        {".//game", false},  {"..", false},
        {"../game", false},  {"a/..", false},
        {"a/../b", false},   {"a\\b", false},
        {"\\game", false},   {"c:game", false},
        {"a/b:c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto checked = check_release_path(c.path);
        ASSERT_EQ(checked.has_value(), c.ok);
        if (c.ok)
            EXPECT_EQ(*checked, c.path);
        else
            EXPECT_EQ(checked.error().message, "Unsafe update archive path");
    }
}

}  // namespace
}  // namespace quarrydon
