// Pictures as 8-bit RGBA in memory, and their files: WebP decoding (libwebp) for the embedded
// artwork, PNG decoding (libpng) for the window's icons, PNG and lossless WebP encoding for
// captures of the window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.hpp"

namespace quarrydon {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 8-bit RGBA, not premultiplied, top row first
};

// The image at width x height (each at least 1), each pixel the average of the source pixels it
// covers: a picture drawn at that size then needs no minification, which without mipmaps would
// alias, and its texture is no larger than what is shown. A size that is not smaller both ways
// gives the image as it is.
RgbaImage downscale(const RgbaImage& image, int width, int height);

// Decodes a WebP file to RGBA.
Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes);

// Decodes a PNG file to RGBA. Failure: "PNG: " and libpng's reason.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

// A PNG file of the image. Failure: "PNG: " and libpng's reason.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// A lossless WebP file of the image. Failure: "WebP: the encoder failed".
Result<std::vector<std::uint8_t>> encode_webp(const RgbaImage& image);

}  // namespace quarrydon
