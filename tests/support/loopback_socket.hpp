// The raw-socket pieces the hand-written test servers and listeners share: a socket bound to
// 127.0.0.1 at a port the kernel picks (listening or not), sending bytes in full, and reading one
// request head from a connection.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace quarrydon::testing {

// A socket bound to 127.0.0.1 at a port the kernel picks, written to port. Fails the current test
// (and returns an empty descriptor, port 0) when it cannot.
UniqueFd bind_on_loopback(int& port);

// The same, listening.
UniqueFd listen_on_loopback(int& port);

// Sends all of bytes on a connection; false when the peer has gone before they were all sent.
bool send_all(int connection, std::string_view bytes);

// Reads until the blank line that ends a request head (or the peer stops sending, or 5 s pass
// without a byte) and returns the head, blank line included; bytes after it are dropped.
std::string read_request_head(int connection);

}  // namespace quarrydon::testing
