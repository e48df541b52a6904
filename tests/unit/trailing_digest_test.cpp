/*
 * Checks that a digest computed while a file is still being written equals one computed over the
 * same bytes in memory. Each test opens an empty temporary file, hands its descriptor to
 * TrailingDigest::start, writes, and only then reports the byte count through written(), so the
 * count never runs ahead of the file. finish() gives the hex digest or an error, while the last
 * test drops the object instead. The file is declared before the digest, so its descriptor
 * outlives the digest on every way out of a test.
 */
#include "update/trailing_digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace quarrydon {
namespace {

std::string sha256_hex(const std::string& bytes) {
    // A hasher that cannot be created gives an empty string, which cannot match a real hex digest.
    auto digest = Sha256::create();
    if (!digest) return {};
    digest->update(bytes);
    return digest->finish_hex();
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes; the quotient shifts it by one every 977, so
    // neighbouring 65536-byte blocks differ and swapping them would change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

class TrailingDigestTest : public ::testing::Test {
protected:
    UniqueFd open_file(int flags) {
        // The path is the same each time; O_TRUNC makes every case start from an empty file.
        return UniqueFd(::open((temp_.path() / "download.zip").c_str(),
                               flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    testing::TempDir temp_;
};

// The digest is the whole file's, however it was written: in one piece, in chunks smaller and
// larger than the hashing thread's reads, across the points where it is woken.
TEST_F(TrailingDigestTest, HashesEverythingWrittenInAnyChunks) {
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
    // Size 0 never enters the write loop. (3 << 20) + 1 in chunks of 1000003 is three full writes
    // and a last one of 145720.
    const Case cases[] = {{0, 1},           {1, 1},           {65536, 65536},
                          {(1 << 20) + 7, 4096}, {(3 << 20) + 1, 65536}, {(3 << 20) + 1, 1000003}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
        const std::string content = pattern(c.size);
        UniqueFd file = open_file(O_RDWR);
        ASSERT_TRUE(file);
        auto digest = TrailingDigest::start(file.get());
        ASSERT_TRUE(digest);
        for (std::size_t at = 0; at < content.size(); at += c.chunk) {
            const std::size_t n = std::min(c.chunk, content.size() - at);
            ASSERT_EQ(::write(file.get(), content.data() + at, n), static_cast<ssize_t>(n));
            (*digest)->written(n);
        }
        auto hex = (*digest)->finish();
        ASSERT_TRUE(hex) << hex.error().message;
        EXPECT_EQ(*hex, sha256_hex(content));
    }
}

TEST_F(TrailingDigestTest, AFileThatCannotBeReadBackFailsWithTheSystemsText) {
    // Write-only: the write succeeds, but reading back gives EBADF, which surfaces at finish().
    UniqueFd file = open_file(O_WRONLY);
    ASSERT_TRUE(file);
    auto digest = TrailingDigest::start(file.get());
    ASSERT_TRUE(digest);
    ASSERT_EQ(::write(file.get(), "data", 4), 4);
    (*digest)->written(4);
    auto hex = (*digest)->finish();
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().message, "Bad file descriptor");
}

// A download that fails part-way drops the digest unfinished: its thread ends with it.
TEST_F(TrailingDigestTest, DroppedUnfinishedItStopsItsThread) {
    UniqueFd file = open_file(O_RDWR);
    ASSERT_TRUE(file);
    const std::string content = pattern(2 << 20);
    auto digest = TrailingDigest::start(file.get());
    ASSERT_TRUE(digest);
    ASSERT_EQ(::write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    (*digest)->written(content.size());
    digest->reset();  // returns once the thread has ended
}

}  // namespace
}  // namespace quarrydon
