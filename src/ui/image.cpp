/*
 * Shrinks RGBA pictures by averaging and converts them to and from WebP and PNG in memory. The
 * decoders learn the size first, allocate the pixels and let the library fill them. For PNG
 * output, encode_png builds the row pointers and a PngSink, encode_png_rows drives libpng, and the
 * callbacks leave bytes or an error text in the sink. Rows are packed at four bytes a pixel, so
 * pixels has to hold width * height * 4 bytes.
 */
#include "ui/image.hpp"

#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <new>
#include <string>

namespace quarrydon {
namespace {

// Where libpng's callbacks leave the encoded bytes and the reason for a failure. The callbacks are
// called from C, so they are noexcept: a failure in them is recorded here, then reported to libpng
// with png_error once no object with a destructor is left on the callback's stack.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    std::string error;

    bool append(const std::uint8_t* data, std::size_t size) noexcept {
        try {
            bytes.insert(bytes.end(), data, data + size);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void set_error(const char* message) noexcept {
        try {
            error = message;
        } catch (const std::bad_alloc&) {
            // The text is lost; the capture still fails.
        }
    }
};

void png_append(png_structp png, png_bytep data, png_size_t size) noexcept {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // png_error does not return: it calls png_failed, which jumps to the setjmp in
    // encode_png_rows.
    if (!sink->append(data, size)) png_error(png, "Out of memory");
}

// The bytes are in memory already. It is still passed, because libpng replaces a null flush
// function with its own, which expects a FILE.
void png_flush(png_structp) noexcept {}

// libpng requires that its error handler never returns. The text is stored first, since the jump
// abandons this call.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) noexcept {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    sink->set_error(message ? message : "PNG encoder error");
    png_longjmp(png, 1);
}

// Drops warnings, which libpng's default handler would print to standard error.
void png_warned(png_structp, png_const_charp) noexcept {}

// Encodes to memory; libpng reports errors by longjmp, so nothing with a destructor lives in here.
bool encode_png_rows(PngSink& sink, const RgbaImage& image, png_bytep* rows) {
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
    // Gives 0 when first reached; an error in a call below comes back here with 1. Neither png nor
    // info changes between this point and such a jump, so both are still valid to destroy, and the
    // sink holds the reason.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, png_append, png_flush);
    // The header fields have to be set before png_write_info writes them out.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The buffer comes from libwebp's allocator, so WebPFree has to release it, not delete.
struct WebPMemory {
    void operator()(std::uint8_t* data) const { WebPFree(data); }
};

}  // namespace

RgbaImage downscale(const RgbaImage& image, int width, int height) {
    RgbaImage out;
    out.width = std::max(1, width);
    out.height = std::max(1, height);
    // One side that does not shrink is enough to return the image unchanged: 100 x 50 asked for at
    // 50 x 50 stays 100 x 50.
    if (image.width <= 0 || image.height <= 0 || out.width >= image.width ||
        out.height >= image.height)
        return image;
    const auto w = static_cast<std::size_t>(out.width);
    const auto h = static_cast<std::size_t>(out.height);
    const auto sw = static_cast<std::size_t>(image.width);
    const auto sh = static_cast<std::size_t>(image.height);
    out.pixels.resize(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        // Output row y covers source rows y0 up to but not including y1. Shrinking 5 rows to 2
        // gives 0 to 2 and 2 to 5, so the bands meet without a gap or an overlap. Columns work the
        // same way.
        const std::size_t y0 = y * sh / h;
        const std::size_t y1 = std::max(y0 + 1, (y + 1) * sh / h);
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t x0 = x * sw / w;
            const std::size_t x1 = std::max(x0 + 1, (x + 1) * sw / w);
            // 32 bits hold the sum of about 16.8 million bytes of 255, which bounds the source
            // area one output pixel may cover.
            std::uint32_t sum[4] = {};
            for (std::size_t sy = y0; sy < y1; ++sy)
                for (std::size_t sx = x0; sx < x1; ++sx)
                    for (std::size_t c = 0; c < 4; ++c) sum[c] += image.pixels[(sy * sw + sx) * 4 + c];
            // Never zero, since each band has at least one row and one column. Half of it is added
            // below to round to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3, not 2.
            const auto count = static_cast<std::uint32_t>((y1 - y0) * (x1 - x0));
            for (std::size_t c = 0; c < 4; ++c)
                out.pixels[(y * w + x) * 4 + c] =
                    static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes) {
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width <= 0 || height <= 0)
        return fail("not a WebP image");
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // The decoder is told the buffer's size and fails if the picture does not fit.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                            width * 4))
        return fail("WebP image cannot be decoded");
    return image;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return fail(std::string("PNG: ") + png.message);
    // Has to be set between the two read calls: the first fills in the file's own format, and this
    // one makes the second convert to 8-bit RGBA.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    // After a successful begin, png owns libpng's read state, so leaving before the finish call
    // has to free it.
    try {
        image.pixels.resize(static_cast<std::size_t>(png.width) * 4 * png.height);
    } catch (const std::bad_alloc&) {
        png_image_free(&png);
        return fail("PNG: Out of memory");
    }
    // A row stride of 0 means packed rows, which is how pixels was sized.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string reason = png.message;
        png_image_free(&png);
        return fail("PNG: " + reason);
    }
    return image;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    // The pointers lead into image.pixels without a copy: at a width of 3, row 2 starts at byte
    // 24. The cast is there because libpng's row type is not const; the rows are only read.
    for (int y = 0; y < image.height; ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
            image.pixels.data() +
            static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 4);
    PngSink sink;
    if (!encode_png_rows(sink, image, rows.data())) return fail("PNG: " + sink.error);
    return std::move(sink.bytes);
}

Result<std::vector<std::uint8_t>> encode_webp(const RgbaImage& image) {
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height,
                                                    image.width * 4, &out);
    // Takes ownership before the check, so the buffer is freed on both ways out; a null pointer is
    // never passed to the deleter.
    const std::unique_ptr<std::uint8_t, WebPMemory> owned(out);
    if (size == 0 || !out) return fail("WebP: the encoder failed");
    return std::vector<std::uint8_t>(out, out + size);
}

}  // namespace quarrydon
