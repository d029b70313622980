#pragma once

// Grey-scale images and their PNG files, through libpng.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.hpp"

namespace quelm::virtual_printer {

// One byte per pixel, 0 black to 255 white, rows top to bottom.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Writes `image` to `path`, replacing a file there.
Result<void> write_png(const std::filesystem::path& path, const GrayImage& image);

// Reads a PNG file of any format, converted to grey.
Result<GrayImage> read_png(const std::filesystem::path& path);

}  // namespace quelm::virtual_printer
