#include "local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace tarnovexilium {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When the connection a thread is about to handle was accepted. The library hands the pool only a
// function to run; the pool notes the time each one arrived and sets this before running it.
thread_local Clock::time_point t_accepted_at;

// Whose connection the thread is handling.
thread_local Lane t_lane = Lane::other;

// A fixed set of threads taking connections in the order they were accepted.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t threads) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back({std::move(fn), Clock::now()});
        }
        wake_.notify_one();
    }

    // Runs what is in line, then ends the threads.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    struct Job {
        std::function<void()> run;
        Clock::time_point accepted_at;
    };

    void work() {
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
                if (waiting_.empty()) return;
                job = std::move(waiting_.front());
                waiting_.pop_front();
            }
            t_accepted_at = job.accepted_at;
            job.run();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// Waits until fd is ready for events, the deadline passes (false) or stopped() says so (false).
// Readiness is looked at once even when the deadline has passed. Waits in short steps so that a
// stop is noticed soon.
bool wait_for(int fd, short events, Clock::time_point deadline,
              const std::function<bool()>& stopped) {
    while (true) {
        pollfd entry{fd, events, 0};
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        const int step = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 100));
        const int ready = ::poll(&entry, 1, step);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline || (stopped && stopped())) return false;
    }
}

// The text of one of a socket's addresses and its port; empty and 0 when there is none.
void address_of(int fd, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) != nullptr) ip = text;
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) != nullptr) ip = text;
        port = ntohs(v6.sin6_port);
    }
}

// The library's view of one connection, with the service's time limits. Reads are buffered: the
// library reads the request head a byte at a time.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, Clock::time_point accepted_at, milliseconds request_deadline,
                   std::function<bool()> stopped)
        : fd_(fd),
          first_byte_by_(accepted_at + LocalHttpServer::k_first_byte_timeout),
          request_by_(accepted_at + request_deadline),
          stopped_(std::move(stopped)) {}

    bool is_readable() const override { return next_ < filled_ || wait_readable(); }

    bool is_writable() const override {
        return wait_for(fd_, POLLOUT, Clock::now() + LocalHttpServer::k_send_timeout, nullptr);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (next_ == filled_) {
            // Bytes already here are taken even after the deadline: only waiting is limited.
            if (!wait_readable()) return -1;
            ssize_t got = 0;
            do {
                got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            next_ = 0;
            filled_ = static_cast<std::size_t>(got);
            received_any_ = true;
        }
        const std::size_t count = std::min(size, filled_ - next_);
        std::memcpy(ptr, buffer_.data() + next_, count);
        next_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent = 0;
        do {
            sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, ::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, ::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    bool wait_readable() const {
        const auto limit = Clock::now() + LocalHttpServer::k_receive_timeout;
        const auto by = std::min({limit, request_by_, received_any_ ? limit : first_byte_by_});
        return wait_for(fd_, POLLIN, by, stopped_);
    }

    int fd_;
    Clock::time_point first_byte_by_;
    Clock::time_point request_by_;
    std::function<bool()> stopped_;
    std::array<char, 4096> buffer_{};
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    bool received_any_ = false;
};

// Closes a connection whose answer has been written. Whatever the client sent that was not read
// (a body refused before it was read) is read and dropped first: closing with unread bytes makes
// the kernel reset the connection, and the client could lose the answer. A client that keeps on
// sending gets half a second and 64 KiB.
void close_after_answer(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + milliseconds(500);
    std::array<char, 4096> sink{};
    std::size_t dropped = 0;
    while (dropped < 64 * 1024 && wait_for(fd, POLLIN, until, nullptr)) {
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        dropped += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

}  // namespace

LocalHttpServer::LocalHttpServer(milliseconds request_deadline, PeerUser peer_user)
    : request_deadline_(request_deadline), peer_user_(std::move(peer_user)) {
    new_task_queue = [] { return new ConnectionPool(k_connection_threads); };
}

Lane LocalHttpServer::current_lane() { return t_lane; }

Lane LocalHttpServer::lane_of(socket_t sock) const {
    std::string remote_ip;
    std::string local_ip;
    int remote_port = 0;
    int local_port = 0;
    address_of(sock, ::getpeername, remote_ip, remote_port);
    address_of(sock, ::getsockname, local_ip, local_port);
    const auto user = peer_user_(remote_ip, remote_port, local_ip, local_port);
    return user && *user == ::geteuid() ? Lane::own : Lane::other;
}

bool LocalHttpServer::process_and_close_socket(socket_t sock) {
    const Lane lane = stopping() ? Lane::other : lane_of(sock);
    if (lane == Lane::own) {
        handle(sock, t_accepted_at, lane);
        return true;
    }
    {
        std::lock_guard lock(others_mutex_);
        if (others_handled_ >= k_other_users_threads) {
            // Handled by the thread of another user's connection once that one is done.
            try {
                others_waiting_.push_back({sock, t_accepted_at});
            } catch (const std::bad_alloc&) {
                ::close(sock);
                return false;
            }
            return true;
        }
        ++others_handled_;
    }
    Waiting next{sock, t_accepted_at};
    while (true) {
        handle(next.sock, next.accepted_at, Lane::other);
        std::lock_guard lock(others_mutex_);
        if (others_waiting_.empty()) {
            --others_handled_;
            return true;
        }
        next = others_waiting_.front();
        others_waiting_.pop_front();
    }
}

void LocalHttpServer::handle(socket_t sock, Clock::time_point accepted_at, Lane lane) {
    t_lane = lane;
    bool answered = false;
    if (!stopping()) {
        DeadlineStream stream(sock, accepted_at, request_deadline_, [this] { return stopping(); });
        bool closed_by_client = false;
        // The library would answer a Range header itself, building the parts of a multipart
        // answer in memory; routes that serve ranges read the header themselves.
        answered = process_request(stream, true, closed_by_client,
                                   [](httplib::Request& req) { req.ranges.clear(); });
    }
    if (answered)
        close_after_answer(sock);
    else
        ::close(sock);  // no answer to lose
}

}  // namespace tarnovexilium
