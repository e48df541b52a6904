// Capture mode: the window's third frame saved as an image file, PNG (libpng) or WebP (libwebp,
// lossless), chosen by the path's extension.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "ui/frame.hpp"

namespace quarrydon {

// Writes the screenshot at path. Failure: the reason, to follow "Launcher capture: ".
Result<void> write_capture(const std::filesystem::path& path, const Screenshot& shot);

}  // namespace quarrydon
