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
//
// Connections are told apart by the local user that opened them (see peer_user.hpp). The
// service's own user's are handled as soon as a thread is free. Other users' (and those whose user
// cannot be found) are handled on at most a quarter of the threads at once; the rest wait, without
// a thread, until one of those is done. So another user, however many connections they open and
// whatever they send, never holds the threads the player's own requests need.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "error.hpp"
#include "lane.hpp"

namespace tarnovexilium {

class LocalHttpServer : public httplib::Server {
public:
    static constexpr std::size_t k_connection_threads = 64;
    static constexpr std::chrono::milliseconds k_first_byte_timeout{2000};
    static constexpr std::chrono::milliseconds k_receive_timeout{5000};
    static constexpr std::chrono::milliseconds k_send_timeout{5000};

    static constexpr std::size_t k_other_users_threads = k_connection_threads / 4;

    // The user owning a connection's client end, from its remote and local address and port.
    using PeerUser = std::function<Result<uid_t>(std::string_view remote_addr, int remote_port,
                                                 std::string_view local_addr, int local_port)>;

    LocalHttpServer(std::chrono::milliseconds request_deadline, PeerUser peer_user);

    // True once stop() has been called (and before the server listens).
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

    // Whose connection the calling thread is handling; for the routes.
    static Lane current_lane();

private:
    // Called by the library on a connection thread for every accepted connection.
    bool process_and_close_socket(socket_t sock) override;
    void handle(socket_t sock, std::chrono::steady_clock::time_point accepted_at, Lane lane);
    Lane lane_of(socket_t sock) const;

    struct Waiting {
        socket_t sock;
        std::chrono::steady_clock::time_point accepted_at;
    };

    std::chrono::milliseconds request_deadline_;
    PeerUser peer_user_;
    std::mutex others_mutex_;
    std::size_t others_handled_ = 0;      // other users' connections on a thread now
    std::deque<Waiting> others_waiting_;  // and those waiting for one of those threads
};

}  // namespace tarnovexilium
