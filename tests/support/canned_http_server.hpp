// A server on 127.0.0.1 that answers every connection with the same bytes, written out exactly as
// given: for answers a regular server library will not produce (interim 1xx answers, odd header
// spacing). It reads the request head, sends the reply, and closes the connection. The request
// heads are kept byte for byte, for what a regular server would tidy away (empty header values).
// It can also trickle the reply out a few bytes at a time, head included, as a server on its last
// legs does.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/accept_loop.hpp"

namespace quarrydon::testing {

class CannedHttpServer {
public:
    // Fails the current test when it cannot listen. piece > 0: the reply goes out piece bytes at
    // a time, one piece every pause, until it is all sent or the client has gone.
    explicit CannedHttpServer(std::string reply, std::size_t piece = 0,
                              std::chrono::milliseconds pause = {});
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    int port() const { return loop_.port(); }

    // The head of every request so far (request line and headers, up to the empty line), as sent.
    std::vector<std::string> request_heads() const;

private:
    void answer(int connection);

    std::string reply_;
    std::size_t piece_;
    std::chrono::milliseconds pause_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    AcceptLoop loop_;  // last: it ends before what its handler uses
};

}  // namespace quarrydon::testing
