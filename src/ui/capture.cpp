#include "ui/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace quarrydon {
namespace {

Result<void> failed_at(const std::filesystem::path& path, std::string_view reason) {
    return fail(path.string() + ": " + std::string(reason));
}

// A new file of its own beside the target, under a name nobody could have laid a link or a file
// at beforehand: O_EXCL never opens what is already there and never follows a link, so a shared
// folder cannot turn the capture into a write elsewhere, and a temporary file a crashed run left
// behind does not stop later captures. The umask decides its modes, as for any picture saved.
Result<std::pair<UniqueFd, std::filesystem::path>> create_temporary_beside(
    const std::filesystem::path& path) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        auto suffix = secure_random_hex(6);
        if (!suffix) return std::unexpected(suffix.error());
        std::filesystem::path temp = path.string() + "." + *suffix + ".part";
        UniqueFd file(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file) return std::pair{std::move(file), std::move(temp)};
        err = errno;
    }
    return fail(system_error_text(err));
}

// Writes the bytes to a new file beside the target, then renames it into place, so a failed
// capture never leaves half a picture under the asked-for name.
Result<void> replace_file(const std::filesystem::path& path,
                          const std::vector<std::uint8_t>& bytes) {
    auto created = create_temporary_beside(path);
    if (!created) return failed_at(path, created.error().message);
    auto& [file, temp] = *created;
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = write_all(file.get(), data); !written) {
        file.reset();
        ::unlink(temp.c_str());
        return failed_at(path, written.error().message);
    }
    if (::close(file.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed_at(path, system_error_text(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed_at(path, system_error_text(err));
    }
    return {};
}

}  // namespace

Result<void> write_capture(const std::filesystem::path& path, const RgbaImage& shot) {
    if (shot.width <= 0 || shot.height <= 0 ||
        shot.pixels.size() !=
            static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 4)
        return fail("the window has no pixels to capture");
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
    return replace_file(path, *encoded);
}

}  // namespace quarrydon
