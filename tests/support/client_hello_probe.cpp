/*
 * Learns a client's TLS versions from inside OpenSSL's ClientHello callback, on a thread that
 * serves one connection. The callback fills the vector and then aborts the handshake, so the
 * context needs no certificate. The vector has no lock: it is read only after finish() has joined
 * the thread, which is why both offered() and the destructor go through finish().
 */
#include "support/client_hello_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quarrydon::testing {
namespace {

int on_client_hello(SSL* ssl, int* alert, void* into) {
    auto& offered = *static_cast<std::vector<int>*>(into);
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (::SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) == 1 &&
        length >= 1) {
        // One length byte, then two bytes per version.
        const std::size_t end = std::min<std::size_t>(length, 1u + data[0]);
        // The bytes 04 03 04 03 03 give end 5 and the versions 0x0304 and 0x0303; an odd byte left
        // over at the end is skipped.
        for (std::size_t i = 1; i + 1 < end; i += 2) offered.push_back(data[i] << 8 | data[i + 1]);
    } else {
        // Clients without the supported_versions extension state just their highest version, so a
        // single entry is recorded.
        offered.push_back(static_cast<int>(::SSL_client_hello_get0_legacy_version(ssl)));
    }
    *alert = SSL_AD_PROTOCOL_VERSION;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

ClientHelloProbe::ClientHelloProbe() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    EXPECT_NE(port_, 0);
    thread_ = std::thread([this] { serve(); });
}

ClientHelloProbe::~ClientHelloProbe() {
    finish();
    ::close(fd_);
}

std::vector<int> ClientHelloProbe::offered() {
    finish();
    return offered_;
}

void ClientHelloProbe::finish() {
    // The check lets offered() be called repeatedly and the destructor run after it: a thread can
    // be joined only once.
    if (thread_.joinable()) thread_.join();
}

void ClientHelloProbe::serve() {
    pollfd entry{fd_, POLLIN, 0};
    // Without this limit, finish() would wait forever when no client connects; on a timeout the
    // list stays empty.
    if (::poll(&entry, 1, 20000) <= 0) return;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    const timeval timeout{20, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL_CTX* context = ::SSL_CTX_new(TLS_server_method());
    if (context != nullptr) ::SSL_CTX_set_client_hello_cb(context, &on_client_hello, &offered_);
    SSL* ssl = context != nullptr ? ::SSL_new(context) : nullptr;
    if (ssl != nullptr) {
        ::SSL_set_fd(ssl, connection);
        (void)::SSL_accept(ssl);
    }
    ::SSL_free(ssl);
    ::SSL_CTX_free(context);
    ::close(connection);
}

}  // namespace quarrydon::testing
