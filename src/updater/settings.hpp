#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quelm::updater {

enum class InstallMode { BasicUi, Quiet, Passive };

// The updater's section of the configuration, decoded.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // absolute URLs, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Decodes the section, accepting each key in lower camel case or hyphenated form and ignoring any
// other key. Fails on a value of the wrong type, an endpoint that is not an absolute URL, an
// unknown install mode, or an endpoint that is not https while insecure transport is not allowed
// ("The configured updater endpoint must use a secure protocol like `https`.").
Result<UpdaterSettings> decode_updater_settings(const nlohmann::ordered_json& section);

}  // namespace quelm::updater
