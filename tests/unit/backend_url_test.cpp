/*
 * Checks which backend addresses validate_backend_url accepts and what text it gives back. One
 * table drives the test: each row's URL goes through the validator, and the outcome is compared
 * with either the accepted text or the refusal message. Accepted text stays as typed, including
 * its case, apart from trailing slashes and surrounding blanks or control characters.
 */
#include "config/backend_url.hpp"

#include <gtest/gtest.h>

namespace quarrydon {
namespace {

// Shared by the rows whose URL can be parsed but is not allowed; text that is no valid URL gets
// the other message.
constexpr const char* k_https_rule = "Use an HTTPS backend URL; HTTP is allowed only on loopback.";

TEST(ValidateBackendUrl, Table) {
    // The URL is a string_view so that a row can hold a zero byte: the row with length 19 counts
    // one control byte, 17 characters of URL and the final zero.
    struct Case {
        std::string_view url;
        std::string expected;  // the accepted text, or the message
        bool ok;
    };
    const Case cases[] = {
        {"https://play.example.test/", "https://play.example.test", true},
        {"https://10.1.2.3:8443/api/", "https://10.1.2.3:8443/api", true},
        {"https://play.test///", "https://play.test", true},
        {"HTTPS://Play.Test/Api", "HTTPS://Play.Test/Api", true},
        {"http://localhost:8080", "http://localhost:8080", true},
        {"http://LOCALHOST/", "http://LOCALHOST", true},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000", true},
        {"http://127.5.6.7", "http://127.5.6.7", true},
        {"http://127.1:9/", "http://127.1:9", true},
        {"http://0x7f.1/", "http://0x7f.1", true},
        {"http://2130706433/", "http://2130706433", true},
        {"http://[::1]:8080", "http://[::1]:8080", true},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[0:0:0:0:0:0:0:1]", true},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]", true},
        {"https://:@play.test/", "https://:@play.test", true},
        // What the URL parser strips around a URL (spaces, C0 controls) is not kept either.
        {"http://127.0.0.1:9/ ", "http://127.0.0.1:9", true},
        {" \t\nhttps://play.test/api/\r\n", "https://play.test/api", true},
        {std::string_view("\x01https://play.test\0", 19), "https://play.test", true},
        {"http://[::2]:8080", k_https_rule, false},
        {"http://[::ffff:127.0.0.1]/", k_https_rule, false},
        {"http://10.0.0.1", k_https_rule, false},
        {"http://128.0.0.1", k_https_rule, false},
        {"http://localhost.test/", k_https_rule, false},
        {"http://localhost./", k_https_rule, false},
        {"http://127.0.0.1.nip.test/", k_https_rule, false},
        {"ftp://10.0.0.1", k_https_rule, false},
        {"ws://127.0.0.1", k_https_rule, false},
        {"file:///tmp/x", k_https_rule, false},
        {"mailto:pilot@play.test", k_https_rule, false},
        {"https://pilot@play.test", k_https_rule, false},
        {"https://:secret@play.test", k_https_rule, false},
        {"https://play.test/?", k_https_rule, false},
        {"https://play.test/?a=1", k_https_rule, false},
        {"https://play.test/#", k_https_rule, false},
        {"https://play.test/#top", k_https_rule, false},
        {"", "Invalid backend URL", false},
        {"play.test", "Invalid backend URL", false},
        {"https://", "Invalid backend URL", false},
        {"https://pla y.test/", "Invalid backend URL", false},
        {"http://127.0.0.1:99999/", "Invalid backend URL", false},
        {"https://[::1/", "Invalid backend URL", false},
        {"http://256.0.0.1/", "Invalid backend URL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = validate_backend_url(c.url);
        // A wrong verdict ends the test at that row, with the text or message it got instead.
        ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error().message);
        EXPECT_EQ(result ? *result : result.error().message, c.expected);
    }
}

}  // namespace
}  // namespace quarrydon
