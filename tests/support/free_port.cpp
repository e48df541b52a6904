#include "support/free_port.hpp"

#include "support/loopback_socket.hpp"

namespace quarrydon::testing {

int unused_loopback_port() {
    int port = 0;
    // The socket closes on return, so nothing is bound or listening there afterwards.
    const UniqueFd bound = bind_on_loopback(port);
    return port;
}

}  // namespace quarrydon::testing
