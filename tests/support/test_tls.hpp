// Throwaway certificates for TLS tests, made with OpenSSL at test time: a certificate authority
// that exists only for one test run, and a server certificate it signed for an IP address.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon::testing {

struct TestCertificates {
    std::string ca_pem;           // the authority's certificate (self-signed)
    std::string server_cert_pem;  // for the IP address given, signed by the authority
    std::string server_key_pem;
};

// A fresh authority (EC P-256, SHA-256) and a server certificate whose only subject alternative
// name is the address server_ip (e.g. "127.0.0.1"), valid from an hour ago for a day.
Result<TestCertificates> make_test_certificates(std::string_view server_ip);

// The file name OpenSSL looks up in a certificate folder for this certificate: "<subject hash>.0".
Result<std::string> hashed_certificate_name(const std::string& cert_pem);

// Whether OpenSSL's default verify paths accept cert_pem as it stands (without checking a host
// name). Those paths honour SSL_CERT_FILE and SSL_CERT_DIR, so with either pointing at a test
// authority this is true for a certificate it signed: the control that shows such a variable is
// in effect.
bool trusted_by_openssl_default_paths(const std::string& cert_pem);

}  // namespace quarrydon::testing
