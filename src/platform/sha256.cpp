/*
 * Keeps a libcrypto digest context behind a pointer whose type is completed only here. create()
 * hands out an object only once its context is initialised, so the later calls drop their return
 * codes. Pieces fed in order hash as one text, until finishing ends the context's use.
 */
#include "platform/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace quarrydon {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

void Sha256::Free::operator()(Context* context) const {
    // Also runs when create() fails, with md possibly null, which EVP_MD_CTX_free accepts.
    if (context) EVP_MD_CTX_free(context->md);
    delete context;
}

Result<Sha256> Sha256::create() {
    std::unique_ptr<Context, Free> context(new Context);
    context->md = EVP_MD_CTX_new();
    if (!context->md || EVP_DigestInit_ex(context->md, EVP_sha256(), nullptr) != 1) {
        // Stays as the message when OpenSSL has queued no error.
        char text[256] = "SHA-256 is not available";
        if (unsigned long code = ERR_get_error(); code != 0)
            ERR_error_string_n(code, text, sizeof text);
        return fail(text);
    }
    return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
    // EVP_DigestUpdate only fails on a context that was never initialised.
    (void)EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    (void)EVP_DigestFinal_ex(context_->md, digest, &length);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(k_hex[digest[i] >> 4]);
        hex.push_back(k_hex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace quarrydon
