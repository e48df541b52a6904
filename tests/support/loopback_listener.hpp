// A socket listening on 127.0.0.1 at a port the kernel picks. On its own it never accepts: the
// kernel completes connections into its backlog, so a client connects, sends its request and then
// waits for an answer that never comes, and a test can ask whether anyone connected at all. An
// AcceptLoop (accept_loop.hpp) serves the connections of one.
#pragma once

#include "platform/unique_fd.hpp"

namespace quarrydon::testing {

class LoopbackListener {
public:
    LoopbackListener();  // fails the current test (and port() is 0) when it cannot listen

    int port() const { return port_; }
    int fd() const { return fd_.get(); }  // -1 when it could not listen

    // Whether a connection is waiting in the backlog.
    bool has_pending_connection() const;

private:
    int port_ = 0;  // before the socket: listening sets it
    UniqueFd fd_;
};

}  // namespace quarrydon::testing
