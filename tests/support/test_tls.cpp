/*
 * Generates keys and X.509 certificates in memory and hands them out as PEM text. The authority is
 * built and signed first, because the server certificate takes its issuer name and key identifier
 * from it and is signed with its key. Each step returns a Result, so the first failure travels up
 * with OpenSSL's error text. Two further functions parse such PEM text again, to compute its
 * lookup name and to verify it against the default trust paths.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace quarrydon::testing {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the unique_ptr aliases below
// release their objects on every early return.
template <auto free_fn>
struct Free {
    template <class T>
    void operator()(T* object) const {
        free_fn(object);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using Certificate = std::unique_ptr<X509, Free<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;

// OpenSSL's text for the oldest queued error, then an empty queue for whoever calls OpenSSL next.
std::unexpected<LauncherError> openssl_failure(const std::string& what) {
    // Stays in place when a call failed without queueing an error.
    char text[256] = "no detail";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return fail(what + ": " + text);
}

// The raw pointer stays null until generation succeeds; the returned Key then owns it.
Result<Key> make_key() {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(context.get(), "P-256") != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1)
        return openssl_failure("generating a key");
    return Key(key);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the local Extension still frees its own object.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context{};
    // Values such as "hash" and "keyid:always" are computed from the subject and issuer
    // certificates named here; a self-signed certificate passes itself as both.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
        return openssl_failure(std::string("adding ") + OBJ_nid2sn(nid));
    return {};
}

// An unsigned certificate for key named common_name, issued by issuer (null: by itself).
Result<Certificate> make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Certificate cert(X509_new());
    std::uint64_t serial = 0;
    if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        return openssl_failure("making a certificate");
    serial >>= 1;  // a positive serial number
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const auto* name_bytes = reinterpret_cast<const unsigned char*>(common_name.c_str());
    // The order of this chain matters: the common name is added before the issuer name is set,
    // because a self-signed certificate copies its issuer from its own subject, which would still
    // be empty.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) == nullptr ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, name_bytes, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return openssl_failure("filling in a certificate");
    // The identifier is a hash of the public key, so the key must already be set. The authority
    // needs it too: the server's authority key identifier is taken from it.
    if (auto added = add_extension(cert.get(), issuer != nullptr ? issuer : cert.get(),
                                   NID_subject_key_identifier, "hash");
        !added)
        return std::unexpected(added.error());
    return cert;
}

// Must come after the last extension, since the signature covers the certificate's whole content.
Result<void> sign(X509* cert, EVP_PKEY* issuer_key) {
    // X509_sign returns the signature's length on success, not 1, so only zero or less is a
    // failure.
    if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0)
        return openssl_failure("signing a certificate");
    return {};
}

// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller's
// Bio frees it.
Result<std::string> bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length < 0 || data == nullptr) return openssl_failure("reading PEM text");
    return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string> certificate_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return openssl_failure("writing a certificate");
    return bio_text(bio.get());
}

// With no cipher and no passphrase given, the key is written unencrypted, so a server can load it
// without a prompt.
Result<std::string> key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return openssl_failure("writing a key");
    return bio_text(bio.get());
}

Result<Certificate> read_certificate(const std::string& pem) {
    // This BIO reads the string in place without copying it; the parsed certificate does not
    // depend on it afterwards. If the BIO could not be made, the certificate stays null and the
    // check below reports it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Certificate cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return openssl_failure("reading a certificate");
    return cert;
}

// Six bytes become twelve hexadecimal digits. Each snprintf writes two digits and a terminator,
// which the next round overwrites; the last terminator fills the thirteenth character.
std::string random_label() {
    unsigned char bytes[6] = {};
    RAND_bytes(bytes, sizeof bytes);
    char text[2 * sizeof bytes + 1] = {};
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

}  // namespace

Result<TestCertificates> make_test_certificates(std::string_view server_ip) {
    auto ca_key = make_key();
    if (!ca_key) return std::unexpected(ca_key.error());
    // A name of its own per run, so that authorities of different runs never share a hashed name.
    auto ca =
        make_certificate(ca_key->get(), "Quarrydon test authority " + random_label(), nullptr);
    if (!ca) return std::unexpected(ca.error());
    // These mark the certificate as an authority that may sign certificates and revocation lists;
    // verification refuses an issuer marked otherwise.
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                     std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
        if (auto added = add_extension(ca->get(), ca->get(), nid, value); !added)
            return std::unexpected(added.error());
    }
    if (auto signed_ca = sign(ca->get(), ca_key->get()); !signed_ca)
        return std::unexpected(signed_ca.error());

    auto server_key = make_key();
    if (!server_key) return std::unexpected(server_key.error());
    const std::string ip(server_ip);
    auto server = make_certificate(server_key->get(), ip, ca->get());
    if (!server) return std::unexpected(server.error());
    const std::string alt_name = "IP:" + ip;
    // The authority is passed as issuer here, and "keyid:always" makes the step fail if that
    // certificate has no subject key identifier.
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                     std::pair{NID_key_usage, "critical,digitalSignature"},
                                     std::pair{NID_ext_key_usage, "serverAuth"},
                                     std::pair{NID_authority_key_identifier, "keyid:always"},
                                     std::pair{NID_subject_alt_name, alt_name.c_str()}}) {
        if (auto added = add_extension(server->get(), ca->get(), nid, value); !added)
            return std::unexpected(added.error());
    }
    if (auto signed_server = sign(server->get(), ca_key->get()); !signed_server)
        return std::unexpected(signed_server.error());

    TestCertificates made;
    auto ca_text = certificate_pem(ca->get());
    auto server_text = certificate_pem(server->get());
    auto key_text = key_pem(server_key->get());
    if (!ca_text) return std::unexpected(ca_text.error());
    if (!server_text) return std::unexpected(server_text.error());
    if (!key_text) return std::unexpected(key_text.error());
    made.ca_pem = std::move(*ca_text);
    made.server_cert_pem = std::move(*server_text);
    made.server_key_pem = std::move(*key_text);
    return made;
}

Result<std::string> hashed_certificate_name(const std::string& cert_pem) {
    auto cert = read_certificate(cert_pem);
    if (!cert) return std::unexpected(cert.error());
    char name[32] = {};
    // Padded to eight digits: a subject hash of 0x1a2b3c gives "001a2b3c.0". The suffix numbers
    // certificates that share a hash, starting at 0.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert->get()));
    return std::string(name);
}

// Text that cannot be parsed counts as not trusted. The store is created anew on each call, so a
// change to the environment variables between calls takes effect.
bool trusted_by_openssl_default_paths(const std::string& cert_pem) {
    auto cert = read_certificate(cert_pem);
    if (!cert) return false;
    Store store(X509_STORE_new());
    StoreContext context(X509_STORE_CTX_new());
    const bool trusted =
        store && context && X509_STORE_set_default_paths(store.get()) == 1 &&
        X509_STORE_CTX_init(context.get(), store.get(), cert->get(), nullptr) == 1 &&
        X509_verify_cert(context.get()) == 1;
    // A rejected certificate is an expected answer here, so no errors are left queued for the next
    // OpenSSL call.
    ERR_clear_error();
    return trusted;
}

}  // namespace quarrydon::testing
