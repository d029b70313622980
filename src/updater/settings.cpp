#include "updater/settings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "updater/url.hpp"

namespace quelm::updater {
namespace {

using Json = nlohmann::ordered_json;

// The member under either spelling, or null when neither is present.
const Json* member(const Json& object, std::string_view camel, std::string_view hyphenated) {
  for (std::string_view name : {camel, hyphenated}) {
    auto found = object.find(name);
    if (found != object.end() && !found->is_null()) return &*found;
  }
  return nullptr;
}

Result<bool> flag(const Json& section, std::string_view camel, std::string_view hyphenated) {
  const Json* value = member(section, camel, hyphenated);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    return failure(
        fmt::format("invalid type: {}, expected a boolean for `{}`", value->type_name(), camel));
  }
  return value->get<bool>();
}

Result<std::vector<std::string>> string_list(const Json& value, std::string_view name) {
  if (!value.is_array()) {
    return failure(
        fmt::format("invalid type: {}, expected a sequence for `{}`", value.type_name(), name));
  }
  std::vector<std::string> list;
  for (const Json& entry : value) {
    if (!entry.is_string()) {
      return failure(
          fmt::format("invalid type: {}, expected a string in `{}`", entry.type_name(), name));
    }
    list.push_back(entry.get<std::string>());
  }
  return list;
}

}  // namespace

Result<UpdaterSettings> decode_updater_settings(const Json& section) {
  if (!section.is_object()) {
    return failure(fmt::format("invalid type: {}, expected a map", section.type_name()));
  }
  UpdaterSettings settings;
  std::vector<std::string> endpoint_schemes;  // lower case, one per endpoint

  if (const Json* endpoints = member(section, "endpoints", "endpoints")) {
    auto list = string_list(*endpoints, "endpoints");
    if (!list) return failure(list.error());
    for (const std::string& endpoint : *list) {
      auto url = parse_url(endpoint);
      if (!url) return failure(fmt::format("invalid endpoint `{}`: {}", endpoint, url.error()));
      endpoint_schemes.push_back(std::move(url->scheme));
    }
    settings.endpoints = std::move(*list);
  }
  if (const Json* pubkey = member(section, "pubkey", "pubkey")) {
    if (!pubkey->is_string()) {
      return failure(
          fmt::format("invalid type: {}, expected a string for `pubkey`", pubkey->type_name()));
    }
    settings.pubkey = pubkey->get<std::string>();
  }
  if (const Json* windows = member(section, "windows", "windows")) {
    if (!windows->is_object()) {
      return failure(
          fmt::format("invalid type: {}, expected a map for `windows`", windows->type_name()));
    }
    if (const Json* mode = member(*windows, "installMode", "install-mode")) {
      if (!mode->is_string()) {
        return failure(fmt::format("invalid type: {}, expected a string for `installMode`",
                                   mode->type_name()));
      }
      const std::string text = mode->get<std::string>();
      if (text == "basicUi") {
        settings.install_mode = InstallMode::BasicUi;
      } else if (text == "quiet") {
        settings.install_mode = InstallMode::Quiet;
      } else if (text == "passive") {
        settings.install_mode = InstallMode::Passive;
      } else {
        return failure(fmt::format(
            "unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", text));
      }
    }
    if (const Json* args = member(*windows, "installerArgs", "installer-args")) {
      auto list = string_list(*args, "installerArgs");
      if (!list) return failure(list.error());
      settings.installer_args = std::move(*list);
    }
  }

  for (auto [field, camel, hyphenated] :
       {std::tuple{&UpdaterSettings::dangerous_insecure_transport_protocol,
                   "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
        std::tuple{&UpdaterSettings::dangerous_accept_invalid_certs, "dangerousAcceptInvalidCerts",
                   "dangerous-accept-invalid-certs"},
        std::tuple{&UpdaterSettings::dangerous_accept_invalid_hostnames,
                   "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"}}) {
    auto value = flag(section, camel, hyphenated);
    if (!value) return failure(value.error());
    settings.*field = *value;
  }

  if (!settings.dangerous_insecure_transport_protocol) {
    for (const std::string& scheme : endpoint_schemes) {
      if (scheme != "https") {
        return failure("The configured updater endpoint must use a secure protocol like `https`.");
      }
    }
  }
  return settings;
}

}  // namespace quelm::updater
