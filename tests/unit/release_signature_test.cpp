// Release signatures: the public key's strict base64, signatures made and checked here (and by
// the openssl tool, and a published test vector), and the private key file that is made only new
// and private.
#include "update/release_signature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

namespace fs = std::filesystem;

// The Ed25519 public key of RFC 8032's first test vector, and its signature of the empty message.
constexpr const char* k_rfc_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The base64 of 64 bytes, 88 characters with no line end; the verifier takes a signature with or
// without one.
constexpr const char* k_rfc_empty_signature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";

// Strict means that one key has exactly one accepted text, which is why an accepted text must also
// come back unchanged from release_key_text.
TEST(ReleaseSignature, KeysAreStrictBase64OfThirtyTwoBytes) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string key = k_rfc_key;
    // A length check alone would not do. 32 bytes take 43 characters and one "=", 44 in all, but
    // 31 bytes with "==" and 33 bytes without padding are 44 long too. The 43 characters carry 258
    // bits for 256 bits of key, so the last two must be zero: the key's own "o" is 40, binary
    // 101000, while "b" is 27, binary 011011, and is refused. The NUL case gives its length
    // explicitly, because otherwise the string would end at the NUL.
    const Case cases[] = {
        {"a key", key, true},
        {"all zero", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
        {"empty", "", false},
        {"no padding", key.substr(0, 43), false},
        {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},
        {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
        {"33 bytes, padded", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
        {"stray bits in the last character", key.substr(0, 42) + "b=", false},
        {"URL-safe alphabet", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_=", false},
        {"not base64", "this is not a key at all, just some text.==", false},
        {"blank at the front", " " + key.substr(1), false},
        {"line end at the end", key.substr(0, 43) + "\n", false},
        {"padding in the middle", "AAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
        {"a NUL", std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\0=", 44), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_release_key(c.text);
        // Both branches below rely on this: the first reads the key, the second the error.
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (parsed) {
            EXPECT_EQ(release_key_text(*parsed), c.text);
        } else {
            EXPECT_EQ(parsed.error().message, "not an Ed25519 public key (the base64 of 32 bytes)");
        }
    }
}

// The signature covers the empty message, so the same signature over "x" must fail; otherwise the
// check would not depend on the message at all.
TEST(ReleaseSignature, AKnownSignatureVerifies) {
    auto key = parse_release_key(k_rfc_key);
    ASSERT_TRUE(key);
    EXPECT_TRUE(verify_release_signature(*key, "", k_rfc_empty_signature));
    EXPECT_FALSE(verify_release_signature(*key, "x", k_rfc_empty_signature));
}

// Gives each test a fresh key pair and a signed manifest. SetUp writes release.pem, loads it back
// as a signer and signs manifest_, leaving the public key in key_ and the signature in signature_.
// The file stays in dir_, so a test can load the signer again or hand the key to another program.
class SignedManifest : public ::testing::Test {
protected:
    // The order is fixed: the file must exist before it can be loaded, and only a loaded signer
    // can sign. A failed ASSERT here keeps the test body from running with an empty key or
    // signature.
    void SetUp() override {
        auto made = make_release_key(dir_.path() / "release.pem");
        ASSERT_TRUE(made) << made.error().message;
        key_ = *made;
        auto signer = ReleaseSigner::load(dir_.path() / "release.pem");
        ASSERT_TRUE(signer) << signer.error().message;
        // The public key reported when the file was made must equal the one derived from the file
        // when it is loaded.
        EXPECT_EQ(signer->public_key(), key_);
        auto signature = signer->sign(manifest_);
        ASSERT_TRUE(signature) << signature.error().message;
        signature_ = *signature;
    }

    testing::TempDir dir_;
    ReleaseKey key_;
    // Constant, so tests that need a changed manifest work on a copy and signature_ keeps matching
    // this text.
    const std::string manifest_ = R"({"schema":1,"platforms":{}})";
    std::string signature_;
};

TEST_F(SignedManifest, OnlyTheKeysSignatureOverTheExactBytesVerifies) {
    // 64 signature bytes make 88 base64 characters, and the line end makes 89.
    ASSERT_EQ(signature_.size(), 89u);
    ASSERT_TRUE(signature_.ends_with('\n'));
    auto other_made = make_release_key(dir_.path() / "other.pem");
    ASSERT_TRUE(other_made);
    auto other_signer = ReleaseSigner::load(dir_.path() / "other.pem");
    ASSERT_TRUE(other_signer);
    // A valid signature over the same manifest, so the only reason to refuse it is the key that
    // made it.
    const std::string by_other_key = *other_signer->sign(manifest_);
    auto of_another_manifest =
        ReleaseSigner::load(dir_.path() / "release.pem")->sign(manifest_ + " ");

    std::string one_byte_changed = manifest_;
    // Index 10 is the schema's digit 1 in {"schema":1, so the length stays the same and only the
    // content differs.
    one_byte_changed[10] = 'X';
    std::string signature_bit_flipped = signature_;
    // The signature differs from run to run, so the replacement depends on what is there: an "A"
    // becomes "B" and anything else becomes "A". The character therefore always changes and stays
    // valid base64.
    signature_bit_flipped[5] = signature_bit_flipped[5] == 'A' ? 'B' : 'A';
    const std::string bare = signature_.substr(0, 88);

    struct Case {
        const char* name;
        const ReleaseKey& key;
        std::string manifest;
        std::string signature;
        bool verified;
    };
    // One "\n" after the 88 characters is optional, and nothing else around them is tolerated: a
    // second line end, "\r\n" or a leading blank is refused. The other cases vary the manifest,
    // the key or the signature one at a time.
    const Case cases[] = {
        {"as written", key_, manifest_, signature_, true},
        {"without the line end", key_, manifest_, bare, true},
        {"one byte of the manifest changed", key_, one_byte_changed, signature_, false},
        {"a byte added to the manifest", key_, manifest_ + "\n", signature_, false},
        {"empty", key_, manifest_, "", false},
        {"cut short", key_, manifest_, signature_.substr(0, 60), false},
        {"one character short", key_, manifest_, signature_.substr(0, 87), false},
        {"of another manifest", key_, manifest_, *of_another_manifest, false},
        {"made with another key", key_, manifest_, by_other_key, false},
        {"checked with another key", other_signer->public_key(), manifest_, signature_, false},
        {"a bit of it changed", key_, manifest_, signature_bit_flipped, false},
        {"two line ends", key_, manifest_, signature_ + "\n", false},
        {"a Windows line end", key_, manifest_, bare + "\r\n", false},
        {"blank first", key_, manifest_, " " + signature_, false},
        {"the public key instead", key_, manifest_, release_key_text(key_), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_release_signature(c.key, c.manifest, c.signature);
        EXPECT_EQ(verified.has_value(), c.verified);
        if (!verified) {
            // A malformed signature and a wrong one give the same message, so the caller cannot
            // tell from it which check failed.
            EXPECT_EQ(verified.error().message, k_update_not_verified);
        }
    }
}

TEST_F(SignedManifest, TheOpensslToolAgrees) {
    // The key file is an ordinary PKCS#8 PEM key: the openssl tool reads it, finds the same public
    // key, and accepts the signature over the manifest's file.
    const fs::path dir = dir_.path();
    // Runs in the temporary folder, so the commands below can name their files without a path.
    const auto openssl = [&](std::vector<std::string> args) {
        return testing::run_program("/usr/bin/openssl", args, {}, dir, std::chrono::seconds(60));
    };
    const auto public_der = openssl({"pkey", "-in", "release.pem", "-pubout", "-outform", "DER"});
    ASSERT_EQ(public_der.exit_code, 0) << public_der.err;
    // Must come before the subtraction below, which would wrap around on output shorter than 32
    // bytes and make substr throw.
    ASSERT_GE(public_der.out.size(), 32u);
    // The DER form of an Ed25519 public key is a short header followed by the raw key, so its last
    // 32 bytes are compared with key_.
    EXPECT_EQ(public_der.out.substr(public_der.out.size() - 32),
              std::string(reinterpret_cast<const char*>(key_.bytes.data()), 32));

    // Each stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before openssl opens it.
    std::ofstream(dir / "manifest.json", std::ios::binary) << manifest_;
    std::ofstream(dir / "manifest.json.sig", std::ios::binary) << signature_;
    ASSERT_EQ(openssl({"pkey", "-in", "release.pem", "-pubout", "-out", "public.pem"}).exit_code,
              0);
    // The signature file holds base64 text, but pkeyutl expects the raw 64 bytes, so it is decoded
    // first.
    ASSERT_EQ(openssl({"base64", "-d", "-in", "manifest.json.sig", "-out", "signature"}).exit_code,
              0);
    // Ed25519 signs the message itself and not a digest made beforehand; -rawin tells the tool
    // that its input is the message.
    const auto verified = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", "public.pem", "-rawin",
                                   "-in", "manifest.json", "-sigfile", "signature"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST(ReleaseSignature, KeyFilesAreNewAndPrivate) {
    testing::TempDir dir;
    // With a umask of 0 no permission bit is masked away, so the 0600 checked below can come only
    // from make_release_key. The old mask is restored before the first ASSERT, which could leave
    // the test early.
    const mode_t old_umask = ::umask(0);
    auto made = make_release_key(dir.path() / "k.pem");
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error().message;
    struct stat status {};
    ASSERT_EQ(::stat((dir.path() / "k.pem").c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Never over a file that is there, a key least of all, nor through a planted link.
    const std::string before = testing::read_text(dir.path() / "k.pem");
    // Besides the error, the content is compared with what was read before, so a refusal that had
    // already truncated the file would be noticed.
    auto again = make_release_key(dir.path() / "k.pem");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, (dir.path() / "k.pem").string() + ": File exists");
    EXPECT_EQ(testing::read_text(dir.path() / "k.pem"), before);
    // The link's target does not exist, so creating a file through the link would make "elsewhere"
    // appear.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.pem");
    EXPECT_FALSE(make_release_key(dir.path() / "link.pem"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    // A missing parent folder is an error; the function does not create it.
    EXPECT_FALSE(make_release_key(dir.path() / "missing/k.pem"));
}

TEST(ReleaseSignature, OnlyEd25519PrivateKeysSign) {
    testing::TempDir dir;
    // A readable, unencrypted private key of the wrong algorithm, so it gets past the PEM step and
    // has a message of its own.
    const fs::path rsa = dir.path() / "rsa.pem";
    ASSERT_EQ(testing::run_program("/usr/bin/openssl",
                                   {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                    "rsa_keygen_bits:1024", "-out", rsa.string()},
                                   {}, dir.path(), std::chrono::seconds(60))
                  .exit_code,
              0);
    // The right algorithm this time, but locked with a passphrase; loading must end with an error.
    const fs::path encrypted = dir.path() / "encrypted.pem";
    ASSERT_EQ(testing::run_program("/usr/bin/openssl",
                                   {"genpkey", "-algorithm", "ED25519", "-aes256", "-pass",
                                    "pass:secret", "-out", encrypted.string()},
                                   {}, dir.path(), std::chrono::seconds(60))
                  .exit_code,
              0);
    std::ofstream(dir.path() / "public.txt") << k_rfc_key << "\n";

    struct Case {
        fs::path file;
        std::string message;
    };
    // Each message starts with the file's path. Three kinds of failure are told apart: a key of
    // another algorithm, a file that does not yield an unencrypted private key, and the system's
    // own error for a file that is not there.
    const Case cases[] = {
        {rsa, rsa.string() + ": not an Ed25519 private key"},
        {encrypted, encrypted.string() + ": not an unencrypted PEM private key"},
        {dir.path() / "public.txt",
         (dir.path() / "public.txt").string() + ": not an unencrypted PEM private key"},
        {dir.path() / "none.pem",
         (dir.path() / "none.pem").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto loaded = ReleaseSigner::load(c.file);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, c.message);
    }
}

}  // namespace
}  // namespace quarrydon
