// The accept loop of the hand-written test servers: a LoopbackListener whose connections are
// handed, one at a time and in order, to a handler on a thread of its own. The handler writes
// whatever bytes it likes; the connection closes when it returns.
#pragma once

#include <functional>
#include <thread>

#include "support/loopback_listener.hpp"

namespace quarrydon::testing {

class AcceptLoop {
public:
    // Starts serving at once; fails the current test (and port() is 0) when it cannot listen.
    explicit AcceptLoop(std::function<void(int connection)> handle);
    // Stops accepting and waits for the connection in hand. An owner whose handler uses its other
    // members declares the loop last, so that the loop ends before they go.
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    int port() const { return listener_.port(); }

private:
    void run();

    std::function<void(int connection)> handle_;
    LoopbackListener listener_;
    std::thread thread_;
};

}  // namespace quarrydon::testing
