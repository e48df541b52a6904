// The SHA-256 of a file that is being written from its start, computed alongside the writing: a
// thread of its own reads back what has been written (from the page cache) and hashes it, so the
// thread that receives and writes the data never waits for the hashing. It costs one 256 KiB read
// buffer and a thread. Should no thread start, the file is hashed in one pass at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/sha256.hpp"

namespace quarrydon {

class TrailingDigest {
public:
    // fd must be open for reading and stay open until finish() or destruction.
    static Result<std::unique_ptr<TrailingDigest>> start(int fd);

    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;
    ~TrailingDigest();  // stops the thread and waits for it

    // The file holds this many more bytes, after the earlier ones.
    void written(std::uint64_t bytes);

    // The digest of everything written, as 64 lower-case hexadecimal digits, once it is all
    // hashed. Fails with the system's text when the file cannot be read back. Call it once.
    Result<std::string> finish();

private:
    TrailingDigest(int fd, Sha256 digest);
    void hash_what_is_written();
    void stop();

    static constexpr std::uint64_t k_writer_done = std::uint64_t{1} << 63;

    int fd_;
    Sha256 digest_;                      // used by the thread only, until it is joined
    std::unique_ptr<char[]> buffer_;
    std::atomic<std::uint64_t> state_{0};  // bytes written; k_writer_done once no more come
    std::uint64_t written_ = 0;            // the writer's own count
    std::uint64_t woken_at_ = 0;           // written_ when the thread was last woken
    std::uint64_t hashed_ = 0;              // by the thread, read after it is joined
    std::optional<LauncherError> failure_;  // set by the thread, read after it is joined
    std::thread thread_;
};

}  // namespace quarrydon
