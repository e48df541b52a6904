#include "platform/text.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace quarrydon {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80", true, "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
        {"\xFF", false, r},
        {"a\xC3", false, "a" + r},                   // cut short at the end
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xE0\x80\xAF", false, r + r + r},          // overlong, three bytes
        {"\xED\xA0\x80", false, r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xE2\x82x", false, r + "x"},               // maximal prefix replaced once
        {"\xF0\x9F\x9A", false, r},
        {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(to_valid_utf8(c.input), c.lossy);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
    }
}

TEST(Utf8, PrintableLineHasNoLineBreaks) {
    EXPECT_EQ(to_printable_line("one\ntwo\r\tthree\x1b[31m\xC2\x85"),
              "one\xEF\xBF\xBDtwo\xEF\xBF\xBD\tthree\xEF\xBF\xBD[31m\xEF\xBF\xBD");
}

TEST(Json, WritesCompactSortedAndNeverThrows) {
    Json value = Json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":"x"},"Mid":2.5})");
    EXPECT_EQ(to_json_text(value), R"({"Mid":2.5,"alpha":{"a":"x","b":[true,null]},"zeta":1})");
    EXPECT_EQ(to_json_text(Json{{"path", "/home/\xff/x"}}), "{\"path\":\"/home/\xEF\xBF\xBD/x\"}");
    EXPECT_EQ(to_json_text(Json{{"k", "quote\" slash\\ nl\n"}}), R"({"k":"quote\" slash\\ nl\n"})");
}

TEST(Json, ParseFailuresAreMessages) {
    for (const char* text : {"", "{", "nul", "[1,]", "{} x", "\"\xff\"", "NaN"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_TRUE(is_valid_utf8(parsed.error().message));
    }
    auto deep = parse_json(std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace quarrydon
