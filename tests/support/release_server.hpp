// A release server on 127.0.0.1 with scripted answers per path, written byte by byte so that a
// test can have what a regular server will not do: a body cut short, a connection dropped in the
// middle of a body, a body sent one byte at a time with a hook between the pieces. Answers for
// unknown paths are 404. One connection at a time, closed after its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/accept_loop.hpp"

namespace quarrydon::testing {

struct ReleaseAnswer {
    // Every field has a default, so a table row may name only the fields it sets.
    int status = 200;
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};  // e.g. {"Location", "/next"}
    // The Content-Length sent; the body's own length when absent. No header at all (the body
    // ends when the connection closes) with close_delimited.
    std::optional<std::size_t> declared_length = {};
    bool close_delimited = false;
    std::size_t piece = 0;  // send the body in pieces of this many bytes (0: all at once)
    // Called on the server's thread before each piece and once after the last one (before the
    // connection ends), with the bytes sent so far.
    std::function<void(std::size_t sent)> between_pieces = {};
    bool reset_after_body = false;  // end with a TCP reset instead of an orderly close
};

class ReleaseServer {
public:
    ReleaseServer();  // fails the current test when it cannot listen
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    void answer(const std::string& path, ReleaseAnswer answer);
    // A redirect (302 unless told) from path to target (absolute, or a path on this server). It
    // carries a small HTML page saying where the file went, as regular servers' redirects do.
    void redirect(const std::string& path, const std::string& target, int status = 302);
    std::string url(const std::string& path) const;
    int port() const { return loop_.port(); }
    // The request target of every request so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve(int connection);

    mutable std::mutex mutex_;
    std::map<std::string, ReleaseAnswer> answers_;
    std::vector<std::string> requests_;
    AcceptLoop loop_;  // last: it ends before what its handler uses
};

}  // namespace quarrydon::testing
