#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "semver/semver.hpp"

namespace quelm::config {

// One window the shell creates. Fields not listed keep the shell's defaults.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // absolute
  std::string title;
  int width = 800;  // content area, logical pixels
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
};

// Package information carried beside the configuration; only name and version are read.
struct PackageInfo {
  std::string name;
  semver::SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The program's whole configuration, fixed when the program is built and read-only once made.
struct AppConfig {
  std::string product_name;
  std::string version;
  semver::SemanticVersion parsed_version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dir;
  std::vector<std::string> icons;
  // The updater's section, members in the order endpoints, pubkey, windows.
  nlohmann::ordered_json updater;
  PackageInfo package;
};

// Builds the configuration from the values compiled into the program. Fails only when the window
// address or the version text does not parse, which the built-in values never do.
Result<AppConfig> build_app_config();

}  // namespace quelm::config
