/*
 * Listens from construction on and checks the backlog with a zero-timeout poll, which neither
 * waits nor accepts the connection.
 */
#include "support/loopback_listener.hpp"

#include <poll.h>

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {

LoopbackListener::LoopbackListener() : fd_(listen_on_loopback(port_)) {}

bool LoopbackListener::has_pending_connection() const {
    // poll ignores a negative descriptor, so a listener that failed to open reports false.
    pollfd entry{fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace quarrydon::testing
