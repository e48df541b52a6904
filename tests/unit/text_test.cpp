/*
 * Checks the text helpers by running tables of inputs through them. The UTF-8 tests hold
 * validation, lossy conversion, decoding and encoding against one another, so the functions must
 * agree on which byte strings are valid. The ASCII tests compare the character classes with the C
 * library and check prefix matching and splitting. The JSON tests check that writing repairs
 * invalid bytes and that parse errors come back as printable messages.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_full.hpp"

namespace quarrydon {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        bool valid;
        std::string lossy;
    };
    // The number of replacements follows the longest prefix that could still have begun a
    // character. E2 82 is such a prefix, so the two bytes become one replacement and "x" is kept.
    // E0 cannot be followed by 80, so in E0 80 AF each byte is replaced on its own, giving three.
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
        // PrintToString escapes unprintable bytes, so a failing case can be read in the log.
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(to_valid_utf8(c.input), c.lossy);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
    }
}

TEST(Utf8, PrintableLineHasNoLineBreaks) {
    // The tab is kept, while the line feed, the carriage return and the escape character are each
    // replaced. C2 85 is the control character U+0085 and gives one replacement for its two bytes.
    EXPECT_EQ(to_printable_line("one\ntwo\r\tthree\x1b[31m\xC2\x85"),
              "one\xEF\xBF\xBDtwo\xEF\xBF\xBD\tthree\xEF\xBF\xBD[31m\xEF\xBF\xBD");
}

// decode_utf8 takes exactly what is_valid_utf8 accepts, and encode_utf8 gives the bytes back.
TEST(Utf8, DecodesToCodePointsAndEncodesBack) {
    struct Case {
        std::string text;
        std::optional<std::u32string> code_points;
    };
    // The valid cases sit on both sides of each change in encoded length: U+007F and U+0080,
    // U+07FF and U+0800, U+FFFF and U+10000. The overlong ones encode the last value of the
    // shorter form, such as C1 BF for U+007F.
    const Case cases[] = {
        {"", U""},
        {"a~", U"a~"},
        {std::string("\0", 1), std::u32string(1, U'\0')},
        {"\x7F\xC2\x80", U"\u007F\u0080"},  // each side of the one-byte limit
        {"\xDF\xBF\xE0\xA0\x80", U"\u07FF\u0800"},
        {"\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},  // each side of the surrogates
        {"\xEF\xBF\xBF\xF0\x90\x80\x80", U"\uFFFF\U00010000"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80", U"caf\u00E9 \U0001F680"},
        {"\xC1\xBF", std::nullopt},          // overlong
        {"\xE0\x9F\xBF", std::nullopt},      // overlong, three bytes
        {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong, four bytes
        {"\xED\xA0\x80", std::nullopt},      // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\x80", std::nullopt},  // a continuation byte alone
        {"a\xC3", std::nullopt},
        {"\xE2\x82x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(decode_utf8(c.text), c.code_points);
        EXPECT_EQ(is_valid_utf8(c.text), c.code_points.has_value());
        // Refused text has no code points, so the way back is checked only for accepted text.
        if (c.code_points) {
            EXPECT_EQ(encode_utf8(*c.code_points), c.text);
        }
    }
}

// The ASCII classes match the C library's in the "C" locale for every byte and for EOF (-1).
TEST(Ascii, ClassesMatchTheCLocale) {
    // The C functions are defined only for EOF and the values of unsigned char, which is exactly
    // the range from -1 to 255. They return any nonzero value for true, hence the comparison with
    // 0.
    for (int c = -1; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(is_ascii_digit(c), std::isdigit(c) != 0);
        EXPECT_EQ(is_ascii_alpha(c), std::isalpha(c) != 0);
        EXPECT_EQ(is_ascii_alphanumeric(c), std::isalnum(c) != 0);
        EXPECT_EQ(is_ascii_hex_digit(c), std::isxdigit(c) != 0);
    }
    // A byte above 0x7F read as a signed char is negative and in no class.
    EXPECT_FALSE(is_ascii_alpha(static_cast<char>(0xC1)));
}

TEST(Ascii, CaseInsensitivePrefix) {
    struct Case {
        std::string_view text;
        std::string_view prefix;
        bool starts;
    };
    // The non-ASCII case starts with C3 89 against C3 A9. The second bytes differ only in the bit
    // 0x20, the one that separates upper and lower case in ASCII, so folding by that bit alone
    // would match them wrongly.
    const Case cases[] = {
        {"XN--abc", "xn--", true},
        {"xn--", "XN--", true},
        {"xn-", "xn--", false},
        {"%2E.", "%2e", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9", false},  // only A..Z fold
        {"anything", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " " + testing::PrintToString(c.prefix));
        EXPECT_EQ(starts_with_ignoring_ascii_case(c.text, c.prefix), c.starts);
    }
}

TEST(Text, SplitKeepsEmptyParts) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> parts;
    };
    // The number of parts is one more than the number of separators: "a..b." has three dots and
    // gives four parts, and empty text gives one empty part.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a.b", {"a", "b"}},
        {".", {"", ""}},
        {"a..b.", {"a", "", "b", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text, '.'), c.parts);
    }
}

TEST(Json, WritesCompactSortedAndNeverThrows) {
    Json value = Json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":"x"},"Mid":2.5})");
    // Keys are ordered by byte value at every level, so "Mid" comes before "alpha" because
    // upper-case letters precede lower-case ones in ASCII.
    EXPECT_EQ(to_json_text(value), R"({"Mid":2.5,"alpha":{"a":"x","b":[true,null]},"zeta":1})");
    // The byte FF is not valid UTF-8; it is written as U+FFFD and the rest of the path is kept.
    EXPECT_EQ(to_json_text(Json{{"path", "/home/\xff/x"}}), "{\"path\":\"/home/\xEF\xBF\xBD/x\"}");
    EXPECT_EQ(to_json_text(Json{{"k", "quote\" slash\\ nl\n"}}), R"({"k":"quote\" slash\\ nl\n"})");
}

TEST(Json, ParseFailuresAreMessages) {
    // The list covers empty, truncated, trailing and non-standard input, and a string holding an
    // invalid byte. That last one is why the message itself is checked for valid UTF-8.
    for (const char* text : {"", "{", "nul", "[1,]", "{} x", "\"\xff\"", "NaN"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_TRUE(is_valid_utf8(parsed.error().message));
    }
    // 200,000 nested arrays must parse, and the value must also be destroyed at the end of the
    // test, without exhausting the stack.
    auto deep = parse_json(std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace quarrydon
