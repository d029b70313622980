#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "config/app_config.hpp"
#include "config/page_permissions.hpp"

namespace quelm::shell {

// A front-end file compiled into the program, served by the shell from its own origin.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  std::span<const std::uint8_t> compressed;  // zlib stream behind a 4-byte big-endian length
};

// The window icon: 32 by 32 pixels, 4 bytes a pixel (red, green, blue, alpha), rows top down.
inline constexpr std::size_t kWindowIconSide = 32;
using WindowIconPixels = std::span<const std::uint8_t, kWindowIconSide * kWindowIconSide * 4>;

// What the shell is built from. Made once at start-up and read-only from then on.
struct AppContext {
  config::AppConfig config;
  config::PagePermissionSet permissions;
  std::span<const EmbeddedAsset> assets;
  WindowIconPixels window_icon;
};

// The files and icon compiled into this executable at build time.
std::span<const EmbeddedAsset> embedded_assets();
WindowIconPixels embedded_window_icon();

}  // namespace quelm::shell
