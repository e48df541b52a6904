// A TLS listener on 127.0.0.1 for one connection: it reads the ClientHello, notes the protocol
// versions the client offers, and ends the handshake there. OpenSSL and the standard library only,
// so the stand-in game's tests share it with the launcher's.
#pragma once

#include <thread>
#include <vector>

namespace quarrydon::testing {

class ClientHelloProbe {
public:
    ClientHelloProbe();  // listening once constructed; fails the current test when it cannot
    ~ClientHelloProbe();
    ClientHelloProbe(const ClientHelloProbe&) = delete;
    ClientHelloProbe& operator=(const ClientHelloProbe&) = delete;

    int port() const { return port_; }
    // Waits for the one connection (at most 20 s); the versions offered, e.g. 0x0303 for TLS 1.2.
    std::vector<int> offered();

private:
    void finish();
    void serve();

    int fd_;
    int port_ = 0;
    std::vector<int> offered_;
    std::thread thread_;
};

// OpenSSL settings that allow every protocol version, as a system's own settings may; a program
// run with OPENSSL_CONF pointing at them keeps only its own minimum.
inline constexpr const char* k_openssl_allowing_every_version =
    "openssl_conf = init\n"
    "[init]\nssl_conf = ssl\n"
    "[ssl]\nsystem_default = tls\n"
    "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n";

}  // namespace quarrydon::testing
