#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_peers.hpp"
#include "update_server.hpp"
#include "updater/client.hpp"

namespace quelm::updater {

// A loopback HTTPS update server with a certificate the client trusts, a signing key, and client
// settings of this build aimed at that server.
class UpdateEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::UpdateServer::start_https(testing::test_certificates().loopback);
    key_ = testing::make_signing_key(folder_.path(), "key");
  }

  // The settings of the Windows program, whatever system the test runs on, so that the
  // manifest's Windows entries and the Windows installers serve; a case about the Linux program
  // sets the Linux target and packaging itself.
  ClientSettings settings_for(std::vector<std::string> endpoints,
                              std::string_view current_version = "1.0.2") const {
    ClientSettings settings;
    settings.target = "windows";
    settings.package_kind = PackageKind::Nsis;
    settings.endpoints = std::move(endpoints);
    settings.public_key = key_.public_key_base64();
    settings.current_version = semver::parse_semantic_version(current_version).value();
    settings.app_name = "QUELM Voraridaru";
    settings.current_arguments = {"/opt/quelm/quelm-voraridaru"};
    settings.security.ca_file = testing::test_certificates().ca_file.string();
    return settings;
  }

  static Result<std::optional<UpdateOffer>> check(ClientSettings settings) {
    auto client = UpdateClient::open(std::move(settings));
    if (!client) return failure("client: " + client.error());
    return client->check();
  }

  // Serves a manifest (as JSON text) at `target`.
  void serve_manifest(std::string target, const nlohmann::json& manifest) {
    server_->serve(std::move(target), testing::Reply(200, manifest.dump()));
  }

  // Writes `bytes` to a file, signs it with the test key (or `key`) and gives the signature.
  std::string sign(std::string_view bytes, const testing::SigningKey* key = nullptr,
                   testing::SignatureFormat format = testing::SignatureFormat::Prehashed,
                   std::string_view trusted_comment = testing::kTestTrustedComment) {
    const auto file = folder_.path() / fmt::format("package-{}.exe", ++packages_);
    testing::write_file(file, bytes);
    return testing::sign_file(key != nullptr ? *key : key_, file, format, trusted_comment);
  }

  testing::TemporaryFolder folder_;
  std::unique_ptr<testing::UpdateServer> server_;
  testing::SigningKey key_;
  int packages_ = 0;
};

}  // namespace quelm::updater
