// The raw-socket pieces the hand-written test servers share: a listening socket on 127.0.0.1 at a
// free port, and reading one request head from a connection.
#pragma once

#include <string>

#include "platform/unique_fd.hpp"

namespace quarrydon::testing {

// Listens on 127.0.0.1 at a port the kernel picks, written to port. Fails the current test (and
// returns an empty descriptor, port 0) when it cannot.
UniqueFd listen_on_loopback(int& port);

// Reads until the blank line that ends a request head (or the peer stops sending, or 5 s pass
// without a byte) and returns the head, blank line included; bytes after it are dropped.
std::string read_request_head(int connection);

}  // namespace quarrydon::testing
