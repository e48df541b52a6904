#include "update/trailing_digest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace quarrydon {

namespace {

constexpr std::size_t k_read_bytes = 256 * 1024;
// The thread is woken once per this many bytes written (and at the end), not for every chunk.
constexpr std::uint64_t k_wake_bytes = 1u << 20;

}  // namespace

TrailingDigest::TrailingDigest(int fd, Sha256 digest)
    : fd_(fd), digest_(std::move(digest)), buffer_(std::make_unique<char[]>(k_read_bytes)) {}

Result<std::unique_ptr<TrailingDigest>> TrailingDigest::start(int fd) {
    auto digest = Sha256::create();
    if (!digest) return std::unexpected(digest.error());
    std::unique_ptr<TrailingDigest> trailing(new TrailingDigest(fd, std::move(*digest)));
    try {
        trailing->thread_ = std::thread([self = trailing.get()] { self->hash_what_is_written(); });
    } catch (const std::system_error&) {
        // No thread: finish() hashes the file on the caller's thread.
    }
    return trailing;
}

TrailingDigest::~TrailingDigest() { stop(); }

void TrailingDigest::written(std::uint64_t bytes) {
    written_ += bytes;
    state_.store(written_, std::memory_order_release);
    if (written_ - woken_at_ >= k_wake_bytes) {
        woken_at_ = written_;
        state_.notify_one();
    }
}

void TrailingDigest::stop() {
    state_.store(written_ | k_writer_done, std::memory_order_release);
    state_.notify_one();
    if (thread_.joinable()) thread_.join();
}

Result<std::string> TrailingDigest::finish() {
    stop();
    // Without a thread nothing has been hashed yet; with one, this returns at once.
    if (!failure_) hash_what_is_written();
    if (failure_) return std::unexpected(*failure_);
    return digest_.finish_hex();
}

// Hashes up to what the writer has written, waiting for more, until the writer is done and it is
// all hashed; or until the file cannot be read.
void TrailingDigest::hash_what_is_written() {
    std::uint64_t hashed = hashed_;
    for (;;) {
        const std::uint64_t state = state_.load(std::memory_order_acquire);
        const std::uint64_t available = state & ~k_writer_done;
        if (hashed < available) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(available - hashed, k_read_bytes));
            const ssize_t got = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(hashed));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                failure_ = LauncherError{got < 0 ? system_error_text(errno)
                                                 : std::string("The download ended early")};
                break;
            }
            digest_.update(std::string_view(buffer_.get(), static_cast<std::size_t>(got)));
            hashed += static_cast<std::uint64_t>(got);
            continue;
        }
        if ((state & k_writer_done) != 0) break;
        state_.wait(state, std::memory_order_acquire);
    }
    hashed_ = hashed;
}

}  // namespace quarrydon
