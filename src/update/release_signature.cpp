#include "update/release_signature.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {
namespace {

constexpr std::size_t k_signature_bytes = 64;
// A PEM private key is a few hundred bytes; this bounds what a wrong path (a large file, a device)
// could make us read.
constexpr std::size_t k_key_file_limit = 64 * 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeygenFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's text for its latest failure, or fallback when it left none; its queue is emptied so a
// later failure does not report this one.
std::string openssl_failure(std::string_view fallback) {
    std::string text(fallback);
    if (const unsigned long code = ERR_peek_last_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += " (";
        text += buffer;
        text += ")";
    }
    ERR_clear_error();
    return text;
}

Result<ReleaseKey> public_key_of(EVP_PKEY* key) {
    ReleaseKey public_key;
    std::size_t length = public_key.bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, public_key.bytes.data(), &length) != 1 ||
        length != public_key.bytes.size())
        return fail(openssl_failure("cannot read the public half of the key"));
    return public_key;
}

// Never asks for a passphrase on the terminal: an encrypted key is refused instead.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<void> verify_release_signature(const ReleaseKey& key, std::string_view manifest,
                                      std::string_view signature) {
    const auto refused = [] { return fail(std::string(k_update_not_verified)); };
    // One line end may follow, as text files usually end with one.
    if (signature.ends_with('\n')) signature.remove_suffix(1);
    unsigned char bytes[k_signature_bytes];
    if (!decode_base64(signature, bytes, sizeof bytes)) return refused();
    const Pkey public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
    const bool verified =
        public_key && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
        EVP_DigestVerify(context.get(), bytes, sizeof bytes,
                         reinterpret_cast<const unsigned char*>(manifest.data()),
                         manifest.size()) == 1;
    ERR_clear_error();
    if (!verified) return refused();
    return {};
}

Result<ReleaseSigner> ReleaseSigner::load(const std::filesystem::path& key_file) {
    // A named pipe or a device would hold the publisher up for ever.
    struct stat status {};
    if (::stat(key_file.c_str(), &status) != 0)
        return fail(key_file.string() + ": " + system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail(key_file.string() + ": not a regular file");
    auto text = read_file(key_file, k_key_file_limit);
    if (!text) return fail(key_file.string() + ": " + text.error().message);
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    // The private key's text does not outlive its reading.
    OPENSSL_cleanse(text->data(), text->size());
    ERR_clear_error();
    if (!key) return fail(key_file.string() + ": not an unencrypted PEM private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail(key_file.string() + ": not an Ed25519 private key");
    auto public_key = public_key_of(key.get());
    if (!public_key) return std::unexpected(public_key.error());
    return ReleaseSigner(key.release(), *public_key);
}

ReleaseSigner::ReleaseSigner(ReleaseSigner&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

ReleaseSigner::~ReleaseSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Result<std::string> ReleaseSigner::sign(std::string_view manifest) const {
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char bytes[k_signature_bytes];
    std::size_t length = sizeof bytes;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                           static_cast<EVP_PKEY*>(key_)) != 1 ||
        EVP_DigestSign(context.get(), bytes, &length,
                       reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1 ||
        length != sizeof bytes)
        return fail(openssl_failure("cannot sign the manifest"));
    return encode_base64(bytes, sizeof bytes) + "\n";
}

Result<ReleaseKey> make_release_key(const std::filesystem::path& key_file) {
    const std::unique_ptr<EVP_PKEY_CTX, KeygenFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1)
        return fail(openssl_failure("cannot make a key"));
    const Pkey key(made);
    auto public_key = public_key_of(key.get());
    if (!public_key) return std::unexpected(public_key.error());

    const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(openssl_failure("cannot write the key"));
    char* pem = nullptr;
    const long pem_size = BIO_get_mem_data(bio.get(), &pem);
    if (pem_size <= 0 || pem == nullptr) return fail(openssl_failure("cannot write the key"));

    // A new file only: an existing key (or anything else) is never overwritten, and a link
    // planted at the name is not followed.
    const std::string shown = key_file.string();
    UniqueFd file(
        ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(shown + ": " + system_error_text(errno));
    // The umask may only take bits away; this makes sure no one else may read it either way.
    Result<void> written =
        ::fchmod(file.get(), 0600) == 0
            ? write_all(file.get(), std::string_view(pem, static_cast<std::size_t>(pem_size)))
            : fail(system_error_text(errno));
    if (written) written = sync_descriptor(file.get());
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_size));
    if (!written) {
        ::unlink(key_file.c_str());
        return fail(shown + ": " + written.error().message);
    }
    return *public_key;
}

}  // namespace quarrydon
