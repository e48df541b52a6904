// Ports on 127.0.0.1 for tests that need something other than a working server.
#pragma once

namespace quarrydon::testing {

// A port on 127.0.0.1 where nothing listens: bound once to learn a free number, then closed, so a
// connection to it is refused. Fails the current test and returns 0 when no socket can be bound.
int unused_loopback_port();

}  // namespace quarrydon::testing
