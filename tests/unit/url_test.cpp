// parse_url against the outside conformance cases (tests/data/urltestdata.json, every case without
// a base URL), plus the inputs the launcher itself depends on, and domain_to_ascii on its own.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/idna.hpp"

namespace quarrydon {
namespace {

unsigned parse_hex4(std::string_view s) {
    unsigned v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<unsigned>(c - 'A' + 10);
        else
            return 0x10000;  // not hex; never a surrogate
    }
    return v;
}

// The conversion a browser applies to a JavaScript string before parsing it (USVString): each lone
// surrogate becomes U+FFFD. nlohmann-json refuses lone surrogate escapes, so they are rewritten in
// the JSON text itself, walking escape by escape so that an escaped backslash is never misread.
std::string replace_lone_surrogate_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto escape_at = [&](std::size_t at) -> unsigned {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0x10000;
        return parse_hex4(text.substr(at + 2, 4));
    };
    while (i < text.size()) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
            continue;
        }
        const unsigned unit = escape_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const unsigned next = escape_at(i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
            } else {
                out += "\\uFFFD";
                i += 6;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
            i += 2;
        }
    }
    return out;
}

nlohmann::json load_url_test_data() {
    std::ifstream file(QUARRYDON_TEST_DATA "/urltestdata.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()));
}

TEST(UrlTestData, LoneSurrogateEscapesBecomeReplacementCharacters) {
    EXPECT_EQ(replace_lone_surrogate_escapes(R"("a\uD800b")"), R"("a\uFFFDb")");
    EXPECT_EQ(replace_lone_surrogate_escapes(R"("\uDFFF\uD83D\uDE00")"), R"("\uFFFD\uD83D\uDE00")");
    EXPECT_EQ(replace_lone_surrogate_escapes(R"("\\uD800")"), R"("\\uD800")");
}

// Inputs whose expected result this build cannot produce, each with the reason.
const std::map<std::string, std::string, std::less<>> k_known_unpassable = {};

TEST(UrlTestData, EveryCaseWithoutBaseMatches) {
    const nlohmann::json cases = load_url_test_data();
    int run = 0;
    int passed = 0;
    for (const auto& test : cases) {
        if (!test.is_object() || !test.contains("base") || !test["base"].is_null()) continue;
        const std::string input = test["input"].get<std::string>();
        ++run;
        const auto known = k_known_unpassable.find(input);
        SCOPED_TRACE("input: " + nlohmann::json(input).dump());
        const Result<Url> parsed = parse_url(input);
        bool ok = true;
        if (test.value("failure", false)) {
            ok = !parsed.has_value();
            if (known == k_known_unpassable.end()) {
                EXPECT_FALSE(parsed.has_value()) << "got " << parsed->href;
            }
        } else if (!parsed) {
            ok = false;
            if (known == k_known_unpassable.end())
                ADD_FAILURE() << "refused; expected " << test["href"].get<std::string>();
        } else {
            const std::pair<const char*, const std::string*> fields[] = {
                {"href", &parsed->href},         {"protocol", &parsed->protocol},
                {"username", &parsed->username}, {"password", &parsed->password},
                {"host", &parsed->host},         {"hostname", &parsed->hostname},
                {"port", &parsed->port},         {"pathname", &parsed->pathname},
                {"search", &parsed->search},     {"hash", &parsed->hash},
            };
            for (const auto& [name, value] : fields) {
                const std::string expected = test[name].get<std::string>();
                if (*value == expected) continue;
                ok = false;
                if (known == k_known_unpassable.end())
                    ADD_FAILURE() << name << ": got " << *value << ", expected " << expected;
            }
        }
        if (ok) ++passed;
        // A listed case that starts passing must leave the list.
        if (known != k_known_unpassable.end()) {
            EXPECT_FALSE(ok) << "listed as unpassable (" << known->second << ") but passes";
        }
    }
    EXPECT_GT(run, 0);
    std::printf("urltestdata cases without base: %d of %d pass\n", passed, run);
    RecordProperty("passed", passed);
}

TEST(UrlParse, RefusesWithOneMessage) {
    const std::string_view inputs[] = {
        "",
        "no-scheme",
        "http://",
        "http://user@/",
        "http://host:65536/",
        "http://host:8x/",
        "http://[::1/",
        "http://1.2.3.256/",
        "http://a b/",
        "\xff",
        "http://ex\xc3.com/",        // truncated sequence
        "http://ex\xc0\xae.com/",    // overlong "."
        "http://\xed\xa0\x80.com/",  // encoded surrogate
        "http://\xf4\x90\x80\x80/",  // past U+10FFFF
        "http://example.com/\x80",   // stray continuation byte in a path
    };
    for (std::string_view input : inputs) {
        SCOPED_TRACE(nlohmann::json(std::string(input))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        const Result<Url> parsed = parse_url(input);
        ASSERT_FALSE(parsed.has_value()) << parsed->href;
        EXPECT_EQ(parsed.error().message, "Invalid URL");
    }
}

// What the launcher decides from: scheme, host kind and value, port.
TEST(UrlParse, LauncherRelevantParts) {
    struct Case {
        std::string_view input;
        std::string_view href;
        std::string_view protocol;
        UrlHostKind kind;
        std::string_view hostname;
        std::string_view port;
        std::string_view username;
        std::string_view password;
    };
    const Case cases[] = {
        {.input = "http://127.1:8080/",
         .href = "http://127.0.0.1:8080/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv4,
         .hostname = "127.0.0.1",
         .port = "8080",
         .username = "",
         .password = ""},
        {.input = "http://0x7f.1/",
         .href = "http://127.0.0.1/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv4,
         .hostname = "127.0.0.1",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://017700000001/",
         .href = "http://127.0.0.1/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv4,
         .hostname = "127.0.0.1",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://2130706433/",
         .href = "http://127.0.0.1/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv4,
         .hostname = "127.0.0.1",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://127.0.0.1./",
         .href = "http://127.0.0.1/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv4,
         .hostname = "127.0.0.1",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://[::1]:9/",
         .href = "http://[::1]:9/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv6,
         .hostname = "[::1]",
         .port = "9",
         .username = "",
         .password = ""},
        {.input = "http://[0:0::1]/",
         .href = "http://[::1]/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv6,
         .hostname = "[::1]",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://[::ffff:127.0.0.1]/",
         .href = "http://[::ffff:7f00:1]/",
         .protocol = "http:",
         .kind = UrlHostKind::ipv6,
         .hostname = "[::ffff:7f00:1]",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "HTTPS://Play.Example.TEST:443/x",
         .href = "https://play.example.test/x",
         .protocol = "https:",
         .kind = UrlHostKind::domain,
         .hostname = "play.example.test",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://LOCALHOST:80",
         .href = "http://localhost/",
         .protocol = "http:",
         .kind = UrlHostKind::domain,
         .hostname = "localhost",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "https://u%20s:p@ss@host/",
         .href = "https://u%20s:p%40ss@host/",
         .protocol = "https:",
         .kind = UrlHostKind::domain,
         .hostname = "host",
         .port = "",
         .username = "u%20s",
         .password = "p%40ss"},
        {.input = "  https://host\t\n/a  ",
         .href = "https://host/a",
         .protocol = "https:",
         .kind = UrlHostKind::domain,
         .hostname = "host",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "https:\\\\host\\a\\b",
         .href = "https://host/a/b",
         .protocol = "https:",
         .kind = UrlHostKind::domain,
         .hostname = "host",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "https://host:00443/",
         .href = "https://host/",
         .protocol = "https:",
         .kind = UrlHostKind::domain,
         .hostname = "host",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "file:///tmp/x",
         .href = "file:///tmp/x",
         .protocol = "file:",
         .kind = UrlHostKind::empty,
         .hostname = "",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "file://localhost/tmp",
         .href = "file:///tmp",
         .protocol = "file:",
         .kind = UrlHostKind::empty,
         .hostname = "",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "mailto:someone@example.test",
         .href = "mailto:someone@example.test",
         .protocol = "mailto:",
         .kind = UrlHostKind::none,
         .hostname = "",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "javascript:alert(1)",
         .href = "javascript:alert(1)",
         .protocol = "javascript:",
         .kind = UrlHostKind::none,
         .hostname = "",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "sc://Opaque.Host/",
         .href = "sc://Opaque.Host/",
         .protocol = "sc:",
         .kind = UrlHostKind::opaque,
         .hostname = "Opaque.Host",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "sc:///p",
         .href = "sc:///p",
         .protocol = "sc:",
         .kind = UrlHostKind::empty,
         .hostname = "",
         .port = "",
         .username = "",
         .password = ""},
        {.input = "http://b\xc3\xbc"
                  "cher.example/",
         .href = "http://xn--bcher-kva.example/",
         .protocol = "http:",
         .kind = UrlHostKind::domain,
         .hostname = "xn--bcher-kva.example",
         .port = "",
         .username = "",
         .password = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Result<Url> url = parse_url(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href, c.href);
        EXPECT_EQ(url->protocol, c.protocol);
        EXPECT_EQ(url->host_kind, c.kind);
        EXPECT_EQ(url->hostname, c.hostname);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->username, c.username);
        EXPECT_EQ(url->password, c.password);
    }
}

TEST(UrlParse, HostNumbers) {
    const Result<Url> v4 = parse_url("http://192.168.0x1.1/");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->ipv4, 0xC0A80101u);

    const Result<Url> v6 = parse_url("http://[2001:db8::7:1.2.3.4]/");
    ASSERT_TRUE(v6.has_value());
    const std::array<std::uint16_t, 8> pieces = {0x2001, 0x0db8, 0, 0, 0, 7, 0x0102, 0x0304};
    EXPECT_EQ(v6->ipv6, pieces);
    EXPECT_EQ(v6->hostname, "[2001:db8::7:102:304]");
}

// Domains that libidn2 alone would get wrong (it adds IDNA2008's refusals and length limits), and
// the rules kept while working around it. Expected hosts were checked against a browser engine's
// URL parser; "" means refused.
TEST(UrlParse, InternationalDomains) {
    struct Case {
        std::string_view input;
        std::string_view hostname;
    };
    const std::string long_label = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "x\xc3\xa9";
        return s;
    }();
    const std::string long_input = "http://" + long_label + "/";
    const Case cases[] = {
        {"http://fa\xc3\x9f.de/", "xn--fa-hia.de"},  // sharp s kept (non-transitional)
        {"http://\xef\xbc\xa5xample\xe3\x80\x82"
         "com/",
         "example.com"},  // full-width letter, ideographic dot
        {"http://\xe2\x98\x83-\xe2\x8c\x98.com/", "xn----dqo34k.com"},  // symbols IDNA2008 refuses
        {"http://\xf0\x9f\x98\x80.example/", "xn--e28h.example"},       // emoji
        {"http://xn--n3h.example/", "xn--n3h.example"},                 // A-label of a symbol
        {"http://+\xcf\x99/", "xn--+-9nb"},  // an ASCII symbol beside a letter
        {"http://xn--+-9nb/", "xn--+-9nb"},  // and its A-label, which reads back the same
        {"http://-\xc3\xa9-.com/", "xn-----bja.com"},                   // hyphens at both ends
        {"http://ab--\xc3\xa9/", "xn--ab---epa"},  // hyphens in third and fourth place
        {"http://\xef\xbc\x8drel/", "-rel"},       // full-width hyphen-minus
        {long_input,
         "xn--xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx-bsdbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7/",
         "xn--11b2ezcw70k"},            // ZWJ after a virama
        {"http://a\xe2\x80\x8d/", ""},  // ZWJ without a virama
        {"http://a\xe2\x80\x8c"
         "b/",
         ""},                                                      // ZWNJ between Latin letters
        {"http://\xd8\xa8\xe2\x98\x83\xd8\xa8/", "xn--ngba875v"},  // symbol inside an Arabic label
        {"http://\xe2\x98\x83\xd8\xa8/", ""},                      // bidi: must start with a letter
        {"http://\xd8\xa8\xe2\x98\x83/", ""},  // bidi: must not end with a symbol
        {"http://xn--xn--a-/", ""},            // Punycode that decodes to ASCII
        {"http://xn--/", ""},
        {"http://\xc2\xad/", ""},  // maps to nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Result<Url> url = parse_url(c.input);
        if (c.hostname.empty()) {
            EXPECT_FALSE(url.has_value()) << url->href;
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->hostname, c.hostname);
        }
    }
}

// An empty "?" or "#" is kept in href and flagged, while search and hash stay empty.
TEST(UrlParse, EmptyQueryAndFragment) {
    struct Case {
        std::string_view input;
        std::string_view href;
        bool has_query;
        bool has_fragment;
        std::string_view search;
        std::string_view hash;
    };
    const Case cases[] = {
        {.input = "http://h/p",
         .href = "http://h/p",
         .has_query = false,
         .has_fragment = false,
         .search = "",
         .hash = ""},
        {.input = "http://h/p?",
         .href = "http://h/p?",
         .has_query = true,
         .has_fragment = false,
         .search = "",
         .hash = ""},
        {.input = "http://h/p#",
         .href = "http://h/p#",
         .has_query = false,
         .has_fragment = true,
         .search = "",
         .hash = ""},
        {.input = "http://h/p?#",
         .href = "http://h/p?#",
         .has_query = true,
         .has_fragment = true,
         .search = "",
         .hash = ""},
        {.input = "http://h/p?a#b",
         .href = "http://h/p?a#b",
         .has_query = true,
         .has_fragment = true,
         .search = "?a",
         .hash = "#b"},
        {.input = "mailto:x?",
         .href = "mailto:x?",
         .has_query = true,
         .has_fragment = false,
         .search = "",
         .hash = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Result<Url> url = parse_url(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href, c.href);
        EXPECT_EQ(url->has_query, c.has_query);
        EXPECT_EQ(url->has_fragment, c.has_fragment);
        EXPECT_EQ(url->search, c.search);
        EXPECT_EQ(url->hash, c.hash);
    }
}

// domain_to_ascii alone: what it maps, what it refuses, and what it leaves to the host parser
// (forbidden code points). "" means refused.
TEST(DomainToAscii, MapsAndRefuses) {
    struct Case {
        std::string domain;
        std::string_view ascii;
    };
    const Case cases[] = {
        {"Example.COM", "example.com"},
        {"b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {"\xe2\x98\x83.example", "xn--n3h.example"},  // a symbol, past libidn2's IDNA2008 refusal
        {"a b", "a b"},                               // forbidden code points are the caller's
        {"", ""},
        {"\xc2\xad", ""},  // maps to nothing
        {"xn--", ""},
        {"xn--a-.example", ""},  // an A-label that decodes to ASCII
        {"ex\xff", ""},          // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.domain));
        const Result<std::string> ascii = domain_to_ascii(c.domain);
        if (c.ascii.empty()) {
            EXPECT_FALSE(ascii.has_value()) << *ascii;
        } else {
            ASSERT_TRUE(ascii.has_value());
            EXPECT_EQ(*ascii, c.ascii);
        }
    }
}

}  // namespace
}  // namespace quarrydon
