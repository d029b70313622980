#include "png.hpp"

#include <fmt/format.h>
#include <png.h>

namespace quelm::virtual_printer {

Result<void> write_png(const std::filesystem::path& path, const GrayImage& image) {
  png_image description{};
  description.version = PNG_IMAGE_VERSION;
  description.width = static_cast<png_uint_32>(image.width);
  description.height = static_cast<png_uint_32>(image.height);
  description.format = PNG_FORMAT_GRAY;
  // Receipts are mostly blank paper, which compresses well even at the fast setting.
  description.flags = PNG_IMAGE_FLAG_FAST;
  if (png_image_write_to_file(&description, path.c_str(), 0, image.pixels.data(), 0, nullptr) ==
      0) {
    return failure(fmt::format("cannot write {}: {}", path.string(), description.message));
  }
  return {};
}

Result<GrayImage> read_png(const std::filesystem::path& path) {
  png_image description{};
  description.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&description, path.c_str()) == 0) {
    return failure(fmt::format("cannot read {}: {}", path.string(), description.message));
  }
  description.format = PNG_FORMAT_GRAY;
  GrayImage image{static_cast<int>(description.width), static_cast<int>(description.height), {}};
  image.pixels.resize(PNG_IMAGE_SIZE(description));
  if (png_image_finish_read(&description, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    return failure(fmt::format("cannot read {}: {}", path.string(), description.message));
  }
  return image;
}

}  // namespace quelm::virtual_printer
