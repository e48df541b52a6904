#include "ui/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/text.hpp"

namespace quarrydon {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// Writes the bytes to a new file beside the target, then renames it into place, so a failed
// capture never leaves half a picture under the asked-for name.
Result<void> write_file(const std::filesystem::path& path, const std::uint8_t* data,
                        std::size_t size) {
    const std::filesystem::path temp = path.string() + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path.string() + ": " + os_error(errno));
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(path.string() + ": " + os_error(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(path.string() + ": " + os_error(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(path.string() + ": " + os_error(err));
    }
    return {};
}

}  // namespace

Result<void> write_capture(const std::filesystem::path& path, const RgbaImage& shot) {
    if (shot.width <= 0 || shot.height <= 0 ||
        shot.pixels.size() !=
            static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 4)
        return fail("the screenshot is empty");
    const std::string extension = ascii_lowercase(path.extension().string());
    Result<std::vector<std::uint8_t>> encoded = fail("");
    if (extension == ".png") {
        encoded = encode_png(shot);
    } else if (extension == ".webp") {
        encoded = encode_webp(shot);
    } else {
        return fail("unsupported image file extension \"" + path.extension().string() +
                    "\" (use .png or .webp)");
    }
    if (!encoded) return std::unexpected(encoded.error());
    return write_file(path, encoded->data(), encoded->size());
}

}  // namespace quarrydon
