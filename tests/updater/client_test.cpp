/*
 * Checks how `UpdateClient::open` turns a configuration into a client, or into an error text. One
 * test passes settings and an executable path directly, so that each refusal can be provoked
 * alone. The other starts from `config::build_app_config()` and reads the result back through
 * `settings()`, which pins the values this build ships with.
 */
#include "updater/client.hpp"

#include <gtest/gtest.h>

namespace quelm::updater {
namespace {

ClientSettings with_endpoint() {
  ClientSettings settings;
  settings.endpoints = {"https://u.example/latest.json"};
  return settings;
}

TEST(UpdateClientTest, OpeningFailsOnlyOnConfigurationFaults) {
  struct Case {
    std::string_view name;
    ClientSettings settings;
    Result<std::filesystem::path> executable;
    std::string_view error;  // empty: opens
  };
  // Each failing row has one fault only. A bare `quelm.exe` has no parent folder, so there is
  // nowhere to derive the extract path from; an executable lookup that failed hands its own text
  // through unchanged.
  const Case cases[] = {
      {"no endpoints", ClientSettings{}, std::filesystem::path("/opt/quelm/quelm"),
       "Updater does not have any endpoints set."},
      {"executable unknown", with_endpoint(), failure("No such file or directory (os error 2)"),
       "No such file or directory (os error 2)"},
      {"executable without a folder", with_endpoint(), std::filesystem::path("quelm.exe"),
       "Failed to determine updater package extract path."},
      {"ready", with_endpoint(), std::filesystem::path("/opt/quelm/quelm"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = UpdateClient::open(c.settings, c.executable);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), c.error);
    }
  }
}

TEST(UpdateClientTest, TheBuiltInConfigurationGivesTheClientOfThisBuild) {
  auto config = config::build_app_config();
  ASSERT_TRUE(config) << config.error();
  // The first argument is the program itself. It stays in `current_arguments`, so code that passes
  // arguments on to an installer has to skip it.
  auto client = UpdateClient::open(*config, {"/opt/quelm/quelm-voraridaru", "--flag"});
  ASSERT_TRUE(client) << client.error();
  const ClientSettings& settings = client->settings();
  EXPECT_EQ(settings.endpoints.size(), 1u);
  EXPECT_TRUE(settings.endpoints[0].ends_with("/latest.json"));
  EXPECT_EQ(settings.public_key.size(), 152u);
  EXPECT_EQ(settings.install_mode, InstallMode::Passive);
#ifdef _WIN32
  EXPECT_EQ(settings.target, "windows");
  EXPECT_EQ(settings.package_kind, PackageKind::Nsis);
#else
  // The Linux program takes only Linux entries, and has no installer kind yet.
  EXPECT_EQ(settings.target, "linux");
  EXPECT_EQ(settings.package_kind, PackageKind::Unknown);
#endif
  EXPECT_EQ(settings.arch, "x86_64");
  EXPECT_EQ(to_string(settings.current_version), "1.0.2");
  EXPECT_EQ(settings.app_name, "QUELM Voraridaru");
  EXPECT_EQ(settings.current_arguments,
            (std::vector<std::string>{"/opt/quelm/quelm-voraridaru", "--flag"}));
  EXPECT_TRUE(settings.extra_headers.empty());
  // No limit on the whole transfer, so a slow download may run long; only 60 seconds of silence
  // ends it.
  EXPECT_FALSE(settings.timeout);
  EXPECT_EQ(settings.stall_limit, std::chrono::seconds(60));
  EXPECT_FALSE(settings.proxy);
  EXPECT_FALSE(settings.security.accept_invalid_certificates);
  EXPECT_FALSE(settings.security.accept_invalid_hostnames);
  EXPECT_TRUE(settings.security.ca_file.empty());
}

}  // namespace
}  // namespace quelm::updater
