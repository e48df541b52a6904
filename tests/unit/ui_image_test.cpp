// Pictures in memory and their files: PNG and WebP encoding read back pixel for pixel (PNG also by
// the decoder the window uses for its icons), and the failures of the encoders and decoders.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/image.hpp"

namespace quarrydon {
namespace {

// Every pixel differs, and no alpha is zero (a lossless encoder may change what is invisible).
RgbaImage sample_image(int width, int height) {
    // Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. In
    // larger samples the values wrap at 256, yet alpha still cannot become zero: x * 30 is even,
    // so 255 - x * 30 is odd.
    RgbaImage image{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 40),
                                                     static_cast<std::uint8_t>(y * 60),
                                                     static_cast<std::uint8_t>(x * 7 + y * 13),
                                                     static_cast<std::uint8_t>(255 - x * 30)});
    return image;
}

// Reads a PNG file with libpng's simplified reader, independent of the encoder's own code.
std::optional<RgbaImage> read_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    // The simplified reader wants a zeroed struct with its version set before the first call, and
    // refuses the image otherwise.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Set after the header has been read and before the buffer is sized, because PNG_IMAGE_SIZE
    // works from width, height and format together. For the 5 x 3 sample in RGBA that is 5 * 3 * 4
    // = 60 bytes. The format also tells libpng what to convert the pixels to.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{static_cast<int>(image.width), static_cast<int>(image.height),
                  std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means rows packed without gaps, which matches the layout of RgbaImage. No
    // background colour is needed since the alpha channel is kept.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// Turns the decoder's Result into the optional that Reader returns; the error message is dropped,
// so a failure shows up in the test as a missing image.
std::optional<RgbaImage> read_png_as_the_window_does(std::span<const std::uint8_t> bytes) {
    auto image = decode_png(bytes);
    if (!image) return std::nullopt;
    return std::move(*image);
}

std::optional<RgbaImage> read_webp(std::span<const std::uint8_t> bytes) {
    auto image = decode_webp(bytes);
    if (!image) return std::nullopt;
    return std::move(*image);
}

using Encoder = std::function<Result<std::vector<std::uint8_t>>(const RgbaImage&)>;
using Reader = std::function<std::optional<RgbaImage>(std::span<const std::uint8_t>)>;

TEST(ImageFiles, EncodedImagesReadBackPixelForPixel) {
    struct Case {
        const char* name;
        Encoder encode;
        Reader read;
    };
    // The PNG encoder appears twice, once with libpng's own reader and once with decode_png, so a
    // mistake shared by encode_png and decode_png would still show up in the first row.
    const Case cases[] = {
        {"png", encode_png, read_png},
        {"png, read by decode_png", encode_png, read_png_as_the_window_does},
        {"webp", encode_webp, read_webp},
    };
    const RgbaImage image = sample_image(5, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = c.encode(image);
        ASSERT_TRUE(encoded) << encoded.error().message;
        auto decoded = c.read(*encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, image.width);
        EXPECT_EQ(decoded->height, image.height);
        // Comparing the vectors also compares their lengths, so missing or surplus bytes fail here
        // as well. The WebP row passes only if its encoding is lossless.
        EXPECT_EQ(decoded->pixels, image.pixels);
    }
}

TEST(ImageFiles, EncodersFailWithTheirPrefixOnAnImageWithoutWidth) {
    struct Case {
        const char* name;
        Encoder encode;
        std::string message_start;
        bool reason_follows;
    };
    const Case cases[] = {
        // libpng refuses the header through its error callback; its reason follows the prefix.
        {"png", encode_png, "PNG: ", true},
        {"webp", encode_webp, "WebP: the encoder failed", false},
    };
    // Zero width times height 1 gives zero pixels, so the empty buffer agrees with the size and
    // the width is what the encoders have to refuse.
    const RgbaImage empty{0, 1, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = c.encode(empty);
        ASSERT_FALSE(encoded);
        const std::string& message = encoded.error().message;
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        // The text of libpng's reason is not pinned down, only that something follows the prefix.
        // The WebP message has to match in full.
        if (c.reason_follows)
            EXPECT_GT(message.size(), c.message_start.size()) << message;
        else
            EXPECT_EQ(message, c.message_start);
    }
}

TEST(ImageFiles, DecodeWebpTellsForeignBytesFromABrokenImage) {
    auto encoded = encode_webp(sample_image(40, 30));
    ASSERT_TRUE(encoded) << encoded.error().message;
    // The first half keeps the start of the file, so it is still recognised as WebP and fails
    // later, in decoding. That is what separates its message from the one for foreign bytes.
    const std::vector<std::uint8_t> truncated(
        encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(encoded->size() / 2));
    const std::vector<std::uint8_t> foreign = {'h', 'e', 'l', 'l', 'o'};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    const Case cases[] = {
        {"foreign", foreign, "not a WebP image"},
        {"empty", {}, "not a WebP image"},
        {"truncated", truncated, "WebP image cannot be decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_webp(c.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, c.message);
    }
}

TEST(Downscale, EachPixelIsTheAverageOfWhatItCovers) {
    // Two by two blocks of one grey level each, 4 x 2 -> 2 x 1.
    RgbaImage image{4, 2, {}};
    const std::uint8_t levels[2][4] = {{0, 100, 200, 255}, {50, 150, 255, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) image.pixels.push_back(c == 3 ? 255 : levels[y][x]);
    // Each target pixel covers a 2 x 2 block. The left one is (0 + 100 + 50 + 150) / 4 = 75; the
    // right one is (200 + 255 + 255 + 0) / 4 = 177.5, which must round up to 178. Alpha is 255
    // throughout and stays so.
    const RgbaImage half = downscale(image, 2, 1);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    EXPECT_EQ((std::vector<std::uint8_t>(half.pixels.begin(), half.pixels.end())),
              (std::vector<std::uint8_t>{75, 75, 75, 255, 178, 178, 178, 255}));

    // No larger than the source: the source as it is. A ratio that is not whole still covers
    // every source pixel once or more (3 -> 2).
    EXPECT_EQ(downscale(image, 4, 2).pixels, image.pixels);
    // A request for 8 x 8 does not enlarge the picture: the width stays 4.
    EXPECT_EQ(downscale(image, 8, 8).width, 4);
    // Four columns into three do not divide evenly. Only the shape is checked, 3 * 1 pixels of 4
    // bytes = 12, and not the averages.
    const RgbaImage odd = downscale(image, 3, 1);
    EXPECT_EQ(odd.width, 3);
    EXPECT_EQ(odd.pixels.size(), 12u);
}

TEST(ImageFiles, DecodePngFailsWithLibpngsReason) {
    auto encoded = encode_png(sample_image(40, 30));
    ASSERT_TRUE(encoded) << encoded.error().message;
    const std::vector<std::uint8_t> truncated(
        encoded->begin(), encoded->begin() + static_cast<std::ptrdiff_t>(encoded->size() / 2));
    for (const auto& bytes : {std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'},
                              std::vector<std::uint8_t>{}, truncated}) {
        // The byte count names the failing input: 5 for the foreign bytes, 0 for the empty one,
        // and otherwise the truncated file.
        SCOPED_TRACE(bytes.size());
        auto decoded = decode_png(bytes);
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().message.starts_with("PNG: ")) << decoded.error().message;
        // The prefix "PNG: " is 5 characters long, so a longer message means that a reason follows
        // it.
        EXPECT_GT(decoded.error().message.size(), 5u);
    }
}

}  // namespace
}  // namespace quarrydon
