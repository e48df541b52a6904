// The account service's HTTP server: cpp-httplib's server with its own connection handling, so
// that slow or idle clients cannot hold the service. At most k_connection_threads connections are
// handled at once; later ones wait in line. Every connection gets one request and is closed after
// the answer. A connection must bring the first byte of its request within 2 s and the whole
// request (head and body) within the request deadline, both counted from when it was accepted, and
// no wait for more bytes lasts longer than 5 s. A connection that waited in line past those times
// is closed as soon as it would have to wait for anything, so slow clients in the line cost the
// threads almost nothing. Once the server is stopped, connections still sending their request are
// closed. The library's own handling of Range headers is switched off: a route that serves parts
// of a body reads the header itself.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace tarnovexilium {

class LocalHttpServer : public httplib::Server {
public:
    static constexpr std::size_t k_connection_threads = 64;
    static constexpr std::chrono::milliseconds k_first_byte_timeout{2000};
    static constexpr std::chrono::milliseconds k_receive_timeout{5000};
    static constexpr std::chrono::milliseconds k_send_timeout{5000};

    explicit LocalHttpServer(std::chrono::milliseconds request_deadline);

    // True once stop() has been called (and before the server listens).
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

private:
    // Called by the library on a connection thread for every accepted connection.
    bool process_and_close_socket(socket_t sock) override;

    std::chrono::milliseconds request_deadline_;
};

}  // namespace tarnovexilium
