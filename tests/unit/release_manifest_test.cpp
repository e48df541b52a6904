// Reading the release manifest: each rule in its order, with the message the player sees.

#include "update/release_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarrydon {
namespace {

// These are 64 lower-case hex digits without JSON quotes, so tests that paste it into a body add
// the quotes themselves.
const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A manifest whose release member is `release` (a JSON object text) and whose schema is `schema`.
std::string manifest(const std::string& release, const std::string& schema = "1") {
    // Both arguments are pasted in as raw JSON, so a case can choose the type as well as the
    // value: "1" gives an integer, "\"1\"" a string and "null" a null.
    return R"({"schema":)" + schema + R"(,"platforms":{"linux-x86_64":)" + release + "}}";
}

// Each argument is JSON text, with its own quotes where a string is meant. That is what lets the
// cases below put a number, a null or an array where a string belongs.
std::string release(const std::string& url, const std::string& sha256, const std::string& size,
                    const std::string& executable) {
    return R"({"url":)" + url + R"(,"sha256":)" + sha256 + R"(,"size":)" + size +
           R"(,"executable":)" + executable + "}";
}

// The schema cases wrap this release, so the schema is the one thing wrong in them and no later
// rule can account for the error.
std::string good_release() {
    return release(R"("https://cdn.quarrydon.example/r.zip")", "\"" + k_digest + "\"", "1000",
                   R"("bin/game")");
}

TEST(ParseReleaseManifest, AcceptsAGoodManifestAndKeepsItsTexts) {
    // Upper-case hex digits are accepted, and the comparison below shows they are handed back
    // without being folded to lower case.
    const std::string upper(64, 'A');
    // The members "extra" and "note" and the empty "windows" release must not disturb the result.
    // The URL uses plain HTTP, which passes here because its host is a loopback address.
    auto parsed = parse_release_manifest(
        R"({"extra":[1,2],"schema":1,"platforms":{"windows":{},"linux-x86_64":{"url":"http://127.0.0.1:8080/r.zip/","sha256":")" +
        upper + R"(","size":700000000,"executable":"bin//./game","note":true}}})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->url, "http://127.0.0.1:8080/r.zip/");  // as written, trailing "/" kept
    EXPECT_EQ(parsed->sha256, upper);
    EXPECT_EQ(parsed->size, 700000000u);
    EXPECT_EQ(parsed->executable, "bin//./game");
}

// The groups follow the order in which the parser applies its rules: JSON syntax, schema, platform
// and url, sha256, size, executable. A body in one group keeps the rules of the groups before it,
// so the expected message also pins that order.
TEST(ParseReleaseManifest, EachRuleHasItsMessage) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string digest = "\"" + k_digest + "\"";
    const std::string url = R"("https://cdn.quarrydon.example/r.zip")";
    // Some numbers sit where a careless conversion would go wrong. The schema 18446744073709551617
    // is 2^64 + 1, which would wrap to 1 in 64 bits and look valid. The size 18446744073709551615
    // is 2^64 - 1, which becomes -1 when read as signed. Numbers such as 1.0 are refused although
    // their value is whole, because the JSON type must be an integer. In the last group several
    // fields are wrong at once: with sha256 1, size 0 and executable 1, only the checksum is
    // reported.
    const Case cases[] = {
        {"", "Invalid release manifest"},
        {"{", "Invalid release manifest"},
        {"{} {}", "Invalid release manifest"},
        {"{\"schema\":1,\"x\":\"\xff\"}", "Invalid release manifest"},
        // schema: the integer 1 only
        {manifest(good_release(), "1.0"), "This release needs a newer launcher."},
        {manifest(good_release(), "\"1\""), "This release needs a newer launcher."},
        {manifest(good_release(), "2"), "This release needs a newer launcher."},
        {manifest(good_release(), "null"), "This release needs a newer launcher."},
        {manifest(good_release(), "18446744073709551617"), "This release needs a newer launcher."},
        {R"({"platforms":{}})", "This release needs a newer launcher."},
        {"[1]", "This release needs a newer launcher."},
        // the platform's release, then url
        {R"({"schema":1})", "No game release for this platform"},
        {R"({"schema":1,"platforms":[]})", "No game release for this platform"},
        {R"({"schema":1,"platforms":{"linux":{}}})", "No game release for this platform"},
        {manifest("[]"), "No game release for this platform"},
        {manifest(release("7", digest, "1", R"("game")")), "No game release for this platform"},
        {manifest(release(R"("not a url")", digest, "1", R"("game")")), "Invalid backend URL"},
        {manifest(release(R"("http://cdn.quarrydon.example/r.zip")", digest, "1", R"("game")")),
         "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
        {manifest(
             release(R"("https://cdn.quarrydon.example/r.zip?v=2")", digest, "1", R"("game")")),
         "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
        {manifest(
             release(R"("https://user:pw@cdn.quarrydon.example/r.zip")", digest, "1", R"("game")")),
         "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
        // sha256
        {manifest(release(url, "null", "1", R"("game")")), "Missing update checksum"},
        {manifest(release(url, "\"" + k_digest.substr(1) + "\"", "1", R"("game")")),
         "Invalid update checksum"},
        {manifest(release(url, "\"g" + k_digest.substr(1) + "\"", "1", R"("game")")),
         "Invalid update checksum"},
        {manifest(release(url, "\"" + k_digest + "0\"", "1", R"("game")")),
         "Invalid update checksum"},
        // size: integers from 1 to 700,000,000
        {manifest(release(url, digest, "0", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "-1", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "700000001", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "1.0", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "1.5", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "\"1000\"", R"("game")")), "Invalid update size"},
        {manifest(release(url, digest, "18446744073709551615", R"("game")")),
         "Invalid update size"},
        {manifest(release(url, digest, "-9223372036854775808", R"("game")")),
         "Invalid update size"},
        // executable
        {manifest(release(url, digest, "1", "null")), "Missing game executable"},
        {manifest(release(url, digest, "1", R"(["game"])")), "Missing game executable"},
        {manifest(release(url, digest, "1", R"("../game")")), "Unsafe update archive path"},
        {manifest(release(url, digest, "1", R"("/bin/game")")), "Unsafe update archive path"},
        {manifest(release(url, digest, "1", R"("")")), "Unsafe update archive path"},
        // the first broken rule wins
        {manifest(release("1", "1", "0", "1")), "No game release for this platform"},
        {manifest(release(url, "1", "0", "1")), "Missing update checksum"},
        {manifest(release(url, "\"1\"", "0", "1")), "Invalid update checksum"},
        {manifest(release(url, digest, "0", "1")), "Invalid update size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = parse_release_manifest(c.body);
        // A body that parses by mistake has no error to read, so this must stop the test before
        // the message is compared.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// The other side of each bound is in the table above: 0 and 700000001 are refused there, while 1
// and 700000000 must pass here.
TEST(ParseReleaseManifest, SizeBoundsAreInclusive) {
    const std::string digest = "\"" + k_digest + "\"";
    for (const char* size : {"1", "700000000"}) {
        SCOPED_TRACE(size);
        auto parsed = parse_release_manifest(manifest(
            release(R"("https://cdn.quarrydon.example/r.zip")", digest, size, R"("game")")));
        ASSERT_TRUE(parsed) << parsed.error().message;
        // The size is at hand only as the text put into the manifest, so the parsed number is
        // turned back into text for the comparison.
        EXPECT_EQ(std::to_string(parsed->size), size);
    }
}

// What the writer hands out, the reader takes back field for field; what the reader would refuse,
// the writer refuses with the reader's message instead of writing it.
TEST(WriteReleaseManifest, WritesOnlyWhatItReadsBack) {
    // The values are valid but awkward. The quotation marks in the URL and the executable must be
    // escaped in the JSON, the non-ASCII letters must survive the trip, the digest is upper case,
    // and the size is the largest one accepted.
    const PlatformRelease good{"https://cdn.quarrydon.example/r\u00e9 \"1\".zip",
                               std::string(64, 'F'), 700000000, "bin/\u0416 \"game\""};
    auto text = write_release_manifest(good);
    ASSERT_TRUE(text) << text.error().message;
    // Reading goes through the real parser rather than a comparison with fixed text, so the writer
    // stays free in its layout as long as every field comes back equal.
    auto read = parse_release_manifest(*text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->url, good.url);
    EXPECT_EQ(read->sha256, good.sha256);
    EXPECT_EQ(read->size, good.size);
    EXPECT_EQ(read->executable, good.executable);

    struct Case {
        // Used only as the trace label, since a release has no short text of its own to show when
        // a case fails.
        const char* what;
        PlatformRelease release;
        std::string message;
    };
    const std::string digest(64, 'a');
    // Each case spoils one field of an otherwise good release, so the message can come from that
    // field alone. The short digest has 63 digits. In the last case the executable alone is as
    // long as k_manifest_limit, so the JSON around it pushes the text past the limit although the
    // path itself breaks no other rule.
    const Case cases[] = {
        {"plain HTTP elsewhere", {"http://cdn.quarrydon.example/r.zip", digest, 1, "game"},
         "Use an HTTPS backend URL; HTTP is allowed only on loopback."},
        {"a short digest", {"https://cdn.quarrydon.example/r.zip", digest.substr(1), 1, "game"},
         "Invalid update checksum"},
        {"size 0", {"https://cdn.quarrydon.example/r.zip", digest, 0, "game"},
         "Invalid update size"},
        {"one byte over the largest archive",
         {"https://cdn.quarrydon.example/r.zip", digest, k_max_archive_bytes + 1, "game"},
         "Invalid update size"},
        {"an executable outside", {"https://cdn.quarrydon.example/r.zip", digest, 1, "../game"},
         "Unsafe update archive path"},
        {"a backslash", {"https://cdn.quarrydon.example/r.zip", digest, 1, "bin\\game"},
         "Unsafe update archive path"},
        {"not UTF-8", {"https://cdn.quarrydon.example/r.zip", digest, 1, "g\xE9"},
         "A release manifest cannot hold text that is not UTF-8"},
        {"longer than a manifest may be",
         {"https://cdn.quarrydon.example/r.zip", digest, 1, std::string(k_manifest_limit, 'g')},
         "Release manifest too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = write_release_manifest(c.release);
        // The error is read on the next line and exists only if the writer refused.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

}  // namespace
}  // namespace quarrydon
