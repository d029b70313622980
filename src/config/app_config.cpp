/*
 * Assembles the program's configuration from constants written here and the values in
 * build_values. The window address is checked first and the version text is parsed near the end; a
 * failure of either returns its error and drops the partly filled configuration. The updater
 * section stays as JSON here, without a check of its endpoint or key, and is decoded when the
 * updater plugin is initialised.
 */
#include "config/app_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/build_values.hpp"

namespace quelm::config {
namespace {

constexpr std::string_view kProductName = "QUELM Voraridaru";

// True when `text` is an absolute URL with a scheme and a host ("https://host/...").
bool is_absolute_url(std::string_view text) {
  const auto colon = text.find("://");
  // Refusing an empty scheme here is what makes scheme[0] below valid to read.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  const bool scheme_ok =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::ranges::all_of(scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  const std::string_view rest = text.substr(colon + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // The cast keeps bytes from 0x80 up from turning negative and being refused as control
  // characters.
  const bool text_ok = std::ranges::none_of(
      text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  return scheme_ok && !host.empty() && text_ok;
}

}  // namespace

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = build_values::kVersion;
  config.identifier = build_values::kIdentifier;

  if (!is_absolute_url(build_values::kHostedUrl)) {
    return failure(
        fmt::format("invalid window url `{}`: not an absolute URL", build_values::kHostedUrl));
  }
  WindowConfig main;
  main.label = "main";
  main.url = build_values::kHostedUrl;
  main.title = "QUELM";
  main.width = 1280;
  main.height = 800;
  config.windows.push_back(std::move(main));

  config.frontend_dir = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] =
      nlohmann::ordered_json::array({std::string(build_values::kUpdateEndpoint)});
  updater["pubkey"] = std::string(build_values::kUpdatePublicKey);
  // A list of pairs that start with a string becomes a JSON object, not an array.
  updater["windows"] = {{"installMode", "passive"}};
  // When the flag is off the member is left out, not written as false.
  if (build_values::kUpdaterInsecureTransport) {
    updater["dangerousInsecureTransportProtocol"] = true;
  }
  config.updater = std::move(updater);

  auto parsed = semver::parse_semantic_version(config.version);
  if (!parsed) return failure(parsed.error());
  // Copied, not moved, because the package information below takes the same version.
  config.parsed_version = *parsed;
  config.package = PackageInfo{.name = config.product_name,
                               .version = *parsed,
                               .authors = "you",
                               .description = "A desktop application",
                               .package_name = "app"};
  return config;
}

}  // namespace quelm::config
