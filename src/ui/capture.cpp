#include "ui/capture.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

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

struct PngSink {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + size);
}

void png_flush(png_structp) {}

[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    sink->error = message ? message : "PNG encoder error";
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Encodes to memory; libpng reports errors by longjmp, so nothing with a destructor lives in here.
bool encode_png_rows(PngSink& sink, const Screenshot& shot, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_failed, png_warned);
    if (!png) {
        sink.error = "PNG encoder cannot start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        sink.error = "PNG encoder cannot start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, png_append, png_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width),
                 static_cast<png_uint_32>(shot.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

Result<std::vector<std::uint8_t>> encode_png(const Screenshot& shot) {
    std::vector<png_bytep> rows(static_cast<std::size_t>(shot.height));
    for (int y = 0; y < shot.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(shot.rgba.data() + static_cast<std::size_t>(y) *
                                                         static_cast<std::size_t>(shot.width) * 4);
    PngSink sink;
    if (!encode_png_rows(sink, shot, rows.data())) return fail("PNG: " + sink.error);
    return std::move(sink.bytes);
}

Result<std::vector<std::uint8_t>> encode_webp(const Screenshot& shot) {
    std::uint8_t* out = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGBA(shot.rgba.data(), shot.width, shot.height, shot.width * 4, &out);
    if (size == 0 || !out) {
        WebPFree(out);
        return fail("WebP: the encoder failed");
    }
    std::vector<std::uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

}  // namespace

Result<void> write_capture(const std::filesystem::path& path, const Screenshot& shot) {
    if (shot.width <= 0 || shot.height <= 0 ||
        shot.rgba.size() !=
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
