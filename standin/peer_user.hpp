// Which local user opened a loopback TCP connection. TCP has no SO_PEERCRED, but the kernel lists
// every TCP socket with its owner's user id in /proc/net/tcp (and /proc/net/tcp6). The client's
// end of a connection to us is the entry whose local address is the connection's remote one and
// whose remote address is our local one. A client that made its socket as IPv6 and connected to
// an IPv4 address is listed in tcp6 with IPv4-mapped addresses, so both tables are searched.
//
// Only a live socket counts: entries the kernel keeps after the client closed (TIME_WAIT and
// orphans) show user 0 and inode 0 whoever made them, so an entry without an inode is passed
// over, and a connection whose client end is gone has no user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace tarnovexilium {

// Where the kernel lists TCP sockets; tests point these at tables of their own.
struct SocketTables {
    std::filesystem::path v4 = "/proc/net/tcp";
    std::filesystem::path v6 = "/proc/net/tcp6";
};

// The user owning the client's end of the loopback connection with this remote (client) and local
// (our) address and port, as the server sees them ("127.0.0.1", "::1", "::ffff:127.0.0.1").
// Fails when an address is not a loopback address, a table cannot be read, or no live socket
// matches.
Result<uid_t> loopback_peer_user(std::string_view remote_addr, int remote_port,
                                 std::string_view local_addr, int local_port,
                                 const SocketTables& tables = {});

}  // namespace tarnovexilium
