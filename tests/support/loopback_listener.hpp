// A socket listening on 127.0.0.1 that never accepts. The kernel completes connections into its
// backlog, so a client connects, sends its request and then waits for an answer that never comes;
// a test can also ask whether anyone connected at all.
#pragma once

#include "platform/unique_fd.hpp"

namespace quarrydon::testing {

class LoopbackListener {
public:
    LoopbackListener();  // fails the current test (and port() is 0) when it cannot listen

    int port() const { return port_; }

    // Whether a connection is waiting in the backlog.
    bool has_pending_connection() const;

private:
    int port_ = 0;  // before the socket: listening sets it
    UniqueFd fd_;
};

}  // namespace quarrydon::testing
