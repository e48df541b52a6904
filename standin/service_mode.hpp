// Service mode: the local account service for local play. Opens the database, picks the two
// tokens, listens on 127.0.0.1, prints the readiness record as the first line on standard output,
// and runs until a stop request with the shutdown token, SIGTERM or SIGINT.
#pragma once

#include "command_line.hpp"

namespace tarnovexilium {

// The process exit status: 0 after a clean stop, 1 when the service could not start.
int run_service(const ServiceOptions& options);

}  // namespace tarnovexilium
