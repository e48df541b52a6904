/*
 * Fills a caller's buffer from the kernel's getrandom, and builds hexadecimal strings on top of
 * that, passing a failure up unchanged.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "platform/files.hpp"

namespace quarrydon {

Result<void> secure_random_bytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // With flags 0 this waits until the kernel's pool is initialised; it may return fewer
        // bytes than asked for, hence the loop.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Result<std::string> secure_random_hex(std::size_t count) {
    std::vector<std::byte> bytes(count);
    if (auto filled = secure_random_bytes(bytes); !filled) return std::unexpected(filled.error());
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (std::byte b : bytes) {
        const auto value = std::to_integer<unsigned>(b);
        // High half first: 0xA7 gives a, then 7.
        hex += k_digits[value >> 4];
        hex += k_digits[value & 0xF];
    }
    return hex;
}

}  // namespace quarrydon
