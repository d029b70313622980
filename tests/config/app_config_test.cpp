/*
 * Pins the values build_app_config() returns, then passes its updater section to
 * decode_updater_settings(), so a changed value or a section that no longer decodes fails here.
 * Each test builds its own configuration and asserts success before reading it.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "updater/settings.hpp"

namespace quelm::config {
namespace {

TEST(AppConfig, HoldsTheBuiltInValues) {
  auto config = build_app_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->product_name, "QUELM Voraridaru");
  EXPECT_EQ(config->version, "1.0.2");
  EXPECT_EQ(config->parsed_version, (semver::SemanticVersion{1, 0, 2, {}, {}}));
  EXPECT_EQ(config->package.version, config->parsed_version);
  EXPECT_EQ(config->package.authors, "you");
  EXPECT_EQ(config->frontend_dir, "../dist");
  EXPECT_EQ(config->icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"}));

  // Stops the test on any other count, because windows[0] on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& main = config->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "QUELM");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_TRUE(main.create);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.incognito);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  // Only the scheme and the closing slash are held fixed; the host between them can change without
  // touching this test.
  EXPECT_TRUE(main.url.starts_with("https://"));
  EXPECT_TRUE(main.url.ends_with("/"));
}

TEST(AppConfig, UpdaterSectionKeepsItsMemberOrderAndDecodes) {
  auto config = build_app_config();
  ASSERT_TRUE(config.has_value());
  const auto& section = config->updater;
  std::vector<std::string> keys;
  for (const auto& item : section.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(section["windows"].dump(), R"({"installMode":"passive"})");
  ASSERT_EQ(section["endpoints"].size(), 1u);
  EXPECT_TRUE(section["endpoints"][0].get<std::string>().ends_with("/latest.json"));
  EXPECT_EQ(section["pubkey"].get<std::string>().size(), 152u);

  // The text "passive" checked above must come out as InstallMode::Passive. The three keys listed
  // above include no transport flag, so false here is what the decoder gives when it is absent.
  auto decoded = updater::decode_updater_settings(section);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->install_mode, updater::InstallMode::Passive);
  EXPECT_FALSE(decoded->dangerous_insecure_transport_protocol);
}

}  // namespace
}  // namespace quelm::config
