// Capture mode: the window's third frame saved as an image file, PNG or lossless WebP, chosen by
// the path's extension.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "ui/image.hpp"

namespace quarrydon {

// Writes the screenshot at path. Failure: the reason, to follow "Launcher capture: ".
Result<void> write_capture(const std::filesystem::path& path, const RgbaImage& shot);

}  // namespace quarrydon
